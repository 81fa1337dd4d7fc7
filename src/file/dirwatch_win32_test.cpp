/*
 * Runs the directory watch against real temporary directories and checks why each wait ended. A
 * wait returns 0 both after a change and after a time-out, so the tests also look at the elapsed
 * time and at the captured log lines, where the "OK" line stands for a change. Where a change is
 * needed, a second thread makes it 300 ms later, while the test thread blocks in the wait. The
 * watch is one static object shared by the whole process, so the fixture closes it after each
 * test.
 */
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file/file.h"
#include "log/log_capture_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine's change notifications (8.0) do not report changes below the watched
// directory; Windows does.
bool UnderWine() {
    // Wine's own ntdll exports wine_get_version and the Windows one does not, so finding the
    // export tells the two apart.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class DirWatchWin32 : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "watch-XXXXXX").string();
        // mkdtemp puts the generated name into `pattern` itself, which is why the buffer is read
        // back below as the directory's path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Made before a watch starts, so its creation cannot be the change that ends a wait.
        fs::create_directory(dir_ / "sub");
    }
    void TearDown() override {
        // The watch goes before the directory, since an open handle on a directory can hold up its
        // removal. After a failed wait there is none left and the call just returns 0.
        FILE_DirClose();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // The stream is a temporary, so the file is written and closed by the time this returns.
    static void Touch(const fs::path& path) { std::ofstream(path) << "x"; }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fs::path dir_;
    LogCapture log_;
};

TEST_F(DirWatchWin32, MissingDirectoryLogsTheSystemTextAndFails) {
    std::string missing = (dir_ / "missing").string();
    EXPECT_EQ(FILE_DirWaitFirst(missing.c_str(), 5000, kWatchFileName), -1);
    std::vector<std::string> lines = log_.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG\tFILE_DirWaitfirst Entry TimeOut=[5000]");
    const std::string prefix = "ERROR\tFILE_DirWaitFirst FindFirstChangeNotification Error [";
    // The system's text depends on the language installed, so only the fixed start, a non-empty
    // text and the closing bracket are checked.
    EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), prefix.size() + 1);  // some text between the brackets
    EXPECT_EQ(lines[1].back(), ']');
    EXPECT_EQ(lines[2], "DEBUG\tFILE_DirWaitFirst Exit RetVal=[-1]");
    EXPECT_EQ(FILE_DirWaitNext(10), -1);  // no valid watch: fails at once
}

TEST_F(DirWatchWin32, FileInTheDirectoryEndsTheWait) {
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        Touch(dir_ / "request.xml");
    });
    auto start = std::chrono::steady_clock::now();
    int first = FILE_DirWaitFirst(dir_.string().c_str(), 10000, kWatchFileName);
    auto waited = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(first, 0);
    // Well under the 10 s time-out, which would also return 0: a wait of 8 s or more was not ended
    // by the change.
    EXPECT_LT(waited, 8s);
    EXPECT_TRUE(Has(log_.Take(), "ERROR\tFILE_DirWaitFirst WaitForSingleObject OK"));

    // The second wait relies on the first having re-armed the notification; here a removal, not a
    // creation, has to end it.
    writer = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        fs::remove(dir_ / "request.xml");
    });
    start = std::chrono::steady_clock::now();
    int next = FILE_DirWaitNext(10000);
    waited = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(next, 0);
    EXPECT_LT(waited, 8s);
    EXPECT_TRUE(Has(log_.Take(), "ERROR\tFILE_DirWaitNext WaitForSingleObject OK"));
}

TEST_F(DirWatchWin32, TimeOutReturnsZeroWithoutAnOkLine) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FILE_DirWaitFirst(dir_.string().c_str(), 200, kWatchFileName), 0);
    // A time-out leaves the notification armed, so this wait goes straight to the handle without
    // re-arming it.
    EXPECT_EQ(FILE_DirWaitNext(200), 0);
    // Two waits of 200 ms make 400 ms; the 50 ms of slack allows for timers that fire a little
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    std::vector<std::string> lines = log_.Take();
    EXPECT_FALSE(Has(lines, "ERROR\tFILE_DirWaitFirst WaitForSingleObject OK"));
    EXPECT_FALSE(Has(lines, "ERROR\tFILE_DirWaitNext WaitForSingleObject OK"));
    EXPECT_TRUE(Has(lines, "DEBUG\tFILE_DirWaitFirst Exit RetVal=[0]"));
}

// The wake-up line is written at the watch's error level, as the log file's
// readers know it, but it reports no failure: on standard output a monitor
// would take each wake-up for one, so it goes into a log file only.
TEST_F(DirWatchWin32, TheWakeUpLineStaysOutOfTheConsole) {
    LOG_Close();
    ::testing::internal::CaptureStdout();
    LOG_Open(1, 1, ",0,80");
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        Touch(dir_ / "request.xml");
    });
    EXPECT_EQ(FILE_DirWaitFirst(dir_.string().c_str(), 10000, kWatchFileName), 0);
    writer.join();
    LOG_Close();
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("WaitForSingleObject OK"), std::string::npos) << console;
    // Shows that the log did reach the console: without this line the check above would pass on
    // empty output too.
    EXPECT_NE(console.find("\tDEBUG\tFILE_DirWaitFirst Exit RetVal=[0]"), std::string::npos)
        << console;
}

TEST_F(DirWatchWin32, FileInASubdirectoryEndsTheWait) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine does not report changes in subdirectories of a watch";
    }
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        Touch(dir_ / "sub" / "request.xml");
    });
    auto start = std::chrono::steady_clock::now();
    int result = FILE_DirWaitFirst(dir_.string().c_str(), 10000, kWatchFileName);
    auto waited = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(waited, 8s);
    EXPECT_TRUE(Has(log_.Take(), "ERROR\tFILE_DirWaitFirst WaitForSingleObject OK"));
}

TEST_F(DirWatchWin32, ChangeBetweenTwoWaitsEndsTheNextWaitAtOnce) {
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        Touch(dir_ / "first.xml");
    });
    EXPECT_EQ(FILE_DirWaitFirst(dir_.string().c_str(), 10000, kWatchFileName), 0);
    writer.join();
    // The first wait re-armed the notification before it returned, so this change signals the
    // handle although no wait is running.
    Touch(dir_ / "second.xml");  // while nobody waits
    std::this_thread::sleep_for(200ms);
    log_.Take();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FILE_DirWaitNext(10000), 0);
    // The change is already recorded, so the wait should end long before its 10 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(Has(log_.Take(), "ERROR\tFILE_DirWaitNext WaitForSingleObject OK"));
}

}  // namespace
