/*
 * These tests run the whole-file write and the durable append against real files. The fixture
 * gives each test a fresh temporary directory and deletes it afterwards, so no test sees another's
 * files. Results are read back as raw bytes, and failures are checked through the return value
 * together with errno.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file/durable.h"

namespace {

namespace fs = std::filesystem;

class DurableWin32 : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[kMaxPath];
        std::string base = (fs::temp_directory_path() / "durable-XXXXXX").string();
        // The strict comparison leaves room for the terminating zero: at most 259 characters fit
        // in the 260-byte array.
        ASSERT_LT(base.size(), sizeof pattern);
        // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy;
        // the + 1 carries the zero across.
        std::copy(base.c_str(), base.c_str() + base.size() + 1, pattern);
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    static std::string Read(const fs::path& path) {
        // Text mode on Windows would turn CR LF into LF and hide a doubled CR.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    static constexpr size_t kMaxPath = 260;
    fs::path dir_;
};

TEST_F(DurableWin32, WriteWholeReplacesTheFileAndLeavesNoTemporary) {
    std::string path = (dir_ / "nroaut.txt").string();
    ASSERT_EQ(FILE_WriteWhole(path, "41\r\n"), 0);
    ASSERT_EQ(FILE_WriteWhole(path, "42\r\n"), 0);
    EXPECT_EQ(Read(path), "42\r\n");  // bytes as given: no second CR
    // The count catches what the name check cannot: an empty directory would pass the loop without
    // a single comparison.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename(), "nroaut.txt");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(DurableWin32, WriteWholeIntoAMissingDirectoryFailsWithEnoent) {
    std::string path = (dir_ / "missing" / "anio.txt").string();
    errno = 0;
    EXPECT_EQ(FILE_WriteWhole(path, "2026\r\n"), -1);
    EXPECT_EQ(errno, ENOENT);
    // The failed write must not have created the parent directory on its way.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(DurableWin32, AppendCreatesThenAppends) {
    std::string path = (dir_ / "trxautoresp.txt").string();
    ASSERT_EQ(FILE_AppendDurable(path, "|G99=000020|G52=G20260000001|\r\n"), 0);
    ASSERT_EQ(FILE_AppendDurable(path, "|G99=000010|G52=G20260000002|\r\n"), 0);
    EXPECT_EQ(Read(path), "|G99=000020|G52=G20260000001|\r\n|G99=000010|G52=G20260000002|\r\n");
}

TEST_F(DurableWin32, AppendToADirectoryFails) {
    errno = 0;
    EXPECT_EQ(FILE_AppendDurable(dir_.string(), "x"), -1);
    EXPECT_NE(errno, 0);
}

}  // namespace
