// A file another program holds without sharing it fails as "access denied"
// at every file call; the log must name the holder, not the file's rights,
// and a real refusal right after must not inherit those words.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "scratch_dir.h"

namespace {

constexpr const char* kHeld = "en uso por otro programa";

// Holds `path` open with share mode 0, as a scanner or backup agent does.
class HeldFile {
  public:
    explicit HeldFile(const std::string& path) {
        const std::wstring wide(path.begin(), path.end());  // the scratch paths are ASCII
        handle_ = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~HeldFile() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

struct HeldCase {
    const char* what;
    std::function<int(const std::string& path, const std::string& other)> call;
};

TEST(FileErrorText, EveryFileCallOnAHeldFileSaysItIsInUse) {
    const HeldCase cases[] = {
        {"reading the request",
         [](const std::string& path, const std::string&) {
             std::string bytes;
             return FILE_ReadWhole(path, bytes, 1 << 20);
         }},
        {"opening it through the C runtime",
         [](const std::string& path, const std::string&) {
             const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
             if (fd >= 0) {
                 _close(fd);
                 return 0;
             }
             return -1;
         }},
        {"deleting the answered request",
         [](const std::string& path, const std::string&) { return FILE_Delete(path); }},
        {"replacing the response",
         [](const std::string& path, const std::string& other) {
             return FILE_ReplaceFile(other, path);
         }},
        {"rewriting the queue",
         [](const std::string& path, const std::string&) {
             return FILE_WriteWhole(path, "1|2\r\n");
         }},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "r1.xml";
        const std::string other = dir / "r1.xml.new";
        WriteTextFile(path, "<a/>");
        WriteTextFile(other, "<b/>");
        HeldFile holder(path);
        ASSERT_TRUE(holder.held());
        errno = 0;
        ASSERT_EQ(c.call(path, other), -1);
        const int error = errno;
        EXPECT_EQ(error, EACCES);  // the callers' "try again later"
        EXPECT_TRUE(FILE_HeldByAnother(error));
        EXPECT_STREQ(FILE_ErrorText(error), kHeld);
    }
}

// A read-only file refuses its deletion with "access denied" itself: that is
// a right, and is worded so, also right after a held file's failure.
TEST(FileErrorText, ARefusedRightAfterAHeldFileKeepsTheSystemWords) {
    ScratchDir dir;
    const std::string held = dir / "held.xml";
    const std::string readOnly = dir / "readonly.xml";
    WriteTextFile(held, "<a/>");
    WriteTextFile(readOnly, "<a/>");
    ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    {
        HeldFile holder(held);
        ASSERT_TRUE(holder.held());
        std::string bytes;
        ASSERT_EQ(FILE_ReadWhole(held, bytes, 1 << 20), -1);
        ASSERT_STREQ(FILE_ErrorText(errno), kHeld);
    }
    ASSERT_EQ(FILE_Delete(readOnly), -1);
    const int error = errno;
    EXPECT_EQ(error, EACCES);
    EXPECT_FALSE(FILE_HeldByAnother(error));
    EXPECT_STREQ(FILE_ErrorText(error), strerror(EACCES));
    // Other errors keep their own words whatever came before.
    EXPECT_STREQ(FILE_ErrorText(ENOENT), strerror(ENOENT));
    SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
