#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "file/file.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kAllChanges = kWatchFileName | kWatchLastWrite | kWatchAttributes;
// Long enough never to run out in a test that expects a change.
constexpr int32_t kLongWait = 10000;

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class DirWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LOG_Open(1, 1, (logDir / "watch.log,0,80").c_str());
        std::filesystem::create_directory(in);
    }
    void TearDown() override {
        FILE_DirClose();
        LOG_Close();
    }
    std::string Log() const {
        LOG_Flush();
        return ReadTextFile(logDir / "watch.log");
    }

    // Waits next, returning how long the wait took.
    milliseconds TimedWaitNext(int32_t timeoutMs, int* result) {
        auto start = Clock::now();
        *result = FILE_DirWaitNext(timeoutMs);
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }

    ScratchDir logDir;
    ScratchDir root;
    std::string in = root / "in";
};

TEST_F(DirWatchTest, MissingDirectoryFailsAtOnceWithTheSystemText) {
    std::string missing = root / "missing";
    EXPECT_EQ(FILE_DirWaitFirst(missing.c_str(), kLongWait, kAllChanges), -1);
    int result = 0;
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    EXPECT_EQ(result, -1);
    std::string log = Log();
    EXPECT_NE(log.find("\tDEBUG\tFILE_DirWaitfirst Entry TimeOut=[10000]\n"), std::string::npos);
    EXPECT_NE(log.find("\tERROR\tFILE_DirWaitFirst FindFirstChangeNotification Error [" +
                       std::string(strerror(ENOENT)) + "]\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tDEBUG\tFILE_DirWaitFirst Exit RetVal=[-1]\n"), std::string::npos);
}

// A watch whose directory goes ends the wait at once with -1, naming what
// happened, and closes: only a new start watches the directory of that name.
TEST_F(DirWatchTest, DirectoryDeletedOrMovedAwayEndsTheWatch) {
    struct Case {
        const char* name;
        void (*lose)(const std::string& in);
        const char* reason;
    };
    const Case cases[] = {
        {"deleted", [](const std::string& in) { std::filesystem::remove_all(in); },
         "directory deleted"},
        {"moved", [](const std::string& in) { std::filesystem::rename(in, in + ".old"); },
         "directory moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(in + ".old");
        std::filesystem::create_directory(in);  // empty: no file's deletion ends the wait first
        ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kAllChanges), 0);
        ASSERT_EQ(FILE_DirWaitNext(0), 0);
        std::thread loser([&] {
            std::this_thread::sleep_for(milliseconds(100));
            c.lose(in);
        });
        int result = 0;
        EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(kLongWait / 2));
        loser.join();
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(FILE_DirLastError(), c.reason);
        EXPECT_EQ(FILE_DirWaitNext(0), -1);  // closed
        EXPECT_EQ(FILE_DirClose(), 0);
    }
    // Watched again once a directory of that name is there.
    std::filesystem::create_directory(in);
    ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kAllChanges), 0);
    WriteTextFile(in + "/b.xml", "x");
    int result = -1;
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(kLongWait / 2));
    EXPECT_EQ(result, 0);
}

TEST_F(DirWatchTest, QuietDirectoryWaitsTheTimeOutAndLogsNoOkLine) {
    auto start = Clock::now();
    EXPECT_EQ(FILE_DirWaitFirst(in.c_str(), 150, kAllChanges), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    int result = -1;
    EXPECT_GE(TimedWaitNext(100, &result), milliseconds(100));
    EXPECT_EQ(result, 0);
    std::string log = Log();
    EXPECT_EQ(log.find("OK"), std::string::npos);
    EXPECT_NE(log.find("FILE_DirWaitFirst Exit RetVal=[0]"), std::string::npos);
}

TEST_F(DirWatchTest, ChangeWhileWaitingEndsTheWait) {
    std::thread writer([this] {
        std::this_thread::sleep_for(milliseconds(100));
        WriteTextFile(in + "/a.xml", "<x/>");
    });
    auto start = Clock::now();
    int result = FILE_DirWaitFirst(in.c_str(), kLongWait, kWatchFileName);
    auto took = Clock::now() - start;
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_NE(Log().find("\tERROR\tFILE_DirWaitFirst WaitForSingleObject OK\n"), std::string::npos);
}

// The wake-up line is written at the watch's error level, as the log file's
// readers know it, but it reports no failure: on standard output (a console,
// or the journal under systemd) a monitor would take each wake-up for one,
// so it goes into a log file only.
TEST_F(DirWatchTest, TheWakeUpLineStaysOutOfTheConsole) {
    LOG_Close();
    ::testing::internal::CaptureStdout();
    LOG_Open(1, 1, ",0,80");
    ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kAllChanges), 0);
    WriteTextFile(in + "/a.xml", "x");
    int result = -1;
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    EXPECT_EQ(result, 0);
    std::thread writer([this] {
        std::this_thread::sleep_for(milliseconds(100));
        WriteTextFile(in + "/b.xml", "x");
    });
    EXPECT_EQ(FILE_DirWaitFirst(in.c_str(), kLongWait, kAllChanges), 0);
    writer.join();
    FILE_DirClose();
    EXPECT_EQ(FILE_DirWaitFirst((root / "missing").c_str(), 0, kAllChanges), -1);
    LOG_Close();
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("WaitForSingleObject OK"), std::string::npos) << console;
    // The rest of the watch's lines, failures included, are there.
    EXPECT_NE(console.find("\tDEBUG\tFILE_DirWaitfirst Entry TimeOut=[0]\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("\tERROR\tFILE_DirWaitFirst FindFirstChangeNotification Error ["),
              std::string::npos)
        << console;
    LOG_Open(1, 1, (logDir / "watch.log,0,80").c_str());
}

// Each change is made between two waits, so the next wait must end at once;
// a change outside the filter must leave the wait to its time-out.
TEST_F(DirWatchTest, FilterSelectsTheChangesThatCount) {
    WriteTextFile(in + "/old.xml", "x");
    struct Case {
        const char* name;
        uint32_t filter;
        void (*change)(const std::string& in);
        bool wakes;
    };
    const Case cases[] = {
        {"create/name", kWatchFileName,
         [](const std::string& d) { WriteTextFile(d + "/n.xml", ""); }, true},
        {"rename/name", kWatchFileName,
         [](const std::string& d) {
             std::filesystem::rename(d + "/old.xml", d + "/r.xml");
             std::filesystem::rename(d + "/r.xml", d + "/old.xml");
         },
         true},
        {"delete/name", kWatchFileName,
         [](const std::string& d) { std::filesystem::remove(d + "/n.xml"); }, true},
        {"write/last-write", kWatchLastWrite,
         [](const std::string& d) { WriteTextFile(d + "/old.xml", "more"); }, true},
        {"chmod/attributes", kWatchAttributes | kWatchFileName,
         [](const std::string& d) { chmod((d + "/old.xml").c_str(), 0600); }, true},
        {"chmod/name", kWatchFileName,
         [](const std::string& d) { chmod((d + "/old.xml").c_str(), 0644); }, false},
        {"write/name", kWatchFileName,
         [](const std::string& d) { WriteTextFile(d + "/old.xml", "again"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, c.filter), 0);
        c.change(in);
        int result = -1;
        milliseconds took = TimedWaitNext(c.wakes ? kLongWait : 200, &result);
        EXPECT_EQ(result, 0);
        if (c.wakes) {
            EXPECT_LT(took, milliseconds(1000));
        } else {
            EXPECT_GE(took, milliseconds(200));
        }
        EXPECT_EQ(Count(Log(), "FILE_DirWaitNext WaitForSingleObject OK"), c.wakes ? 1u : 0u);
        FILE_DirClose();
        LOG_Close();
        std::filesystem::remove(logDir / "watch.log");
        LOG_Open(1, 1, (logDir / "watch.log,0,80").c_str());
    }
}

TEST_F(DirWatchTest, SubdirectoriesAreWatchedAlsoThoseMadeLater) {
    std::filesystem::create_directories(in + "/sub/deeper");
    ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kWatchLastWrite), 0);
    int result = -1;

    WriteTextFile(in + "/sub/deeper/a.txt", "x");
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    EXPECT_EQ(result, 0);

    // An empty new directory is no last-write change, but comes under watch.
    std::filesystem::create_directory(in + "/later");
    EXPECT_GE(TimedWaitNext(150, &result), milliseconds(150));
    WriteTextFile(in + "/later/b.txt", "x");
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));

    // A tree that already holds a file when its creation is read: that file
    // was written after the watch began, so it counts.
    std::filesystem::create_directories(in + "/tree/leaf");
    WriteTextFile(in + "/tree/leaf/c.txt", "x");
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    WriteTextFile(in + "/tree/leaf/d.txt", "x");
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    EXPECT_EQ(Count(Log(), "FILE_DirWaitNext WaitForSingleObject OK"), 4u);
}

TEST_F(DirWatchTest, OneBurstGivesOneWakeUp) {
    ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kAllChanges), 0);
    for (int i = 0; i < 200; ++i) {
        WriteTextFile(in + "/f" + std::to_string(i) + ".xml", "<x/>");
    }
    int result = -1;
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    EXPECT_GE(TimedWaitNext(100, &result), milliseconds(100));
    EXPECT_EQ(Count(Log(), "FILE_DirWaitNext WaitForSingleObject OK"), 1u);
}

volatile sig_atomic_t gotSignal = 0;

// A signal kept blocked by the caller and unblocked only by the wait mask is
// delivered inside the wait, even when it arrived before the wait began.
TEST_F(DirWatchTest, SignalUnblockedByTheWaitMaskEndsTheWait) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) { gotSignal = 1; };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &before), 0);
    sigset_t during = before;
    sigdelset(&during, SIGUSR1);
    FILE_DirSetWaitMask(&during);

    ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kAllChanges), 0);
    raise(SIGUSR1);
    EXPECT_EQ(gotSignal, 0);
    int result = -1;
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(1000));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gotSignal, 1);

    FILE_DirSetWaitMask(nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(DirWatch, CloseWithoutWatchAndWaitNextWithoutWatch) {
    EXPECT_EQ(FILE_DirClose(), 0);
    EXPECT_EQ(FILE_DirWaitNext(kLongWait), -1);
}

}  // namespace

namespace {

// The scan asks whether a name appeared, whatever the filter; what it drains
// must still end the next wait at once.
TEST_F(DirWatchTest, NewNamesAreToldWhateverTheFilterAndStillEndTheNextWait) {
    EXPECT_EQ(FILE_DirTakeNewNames(), -1);  // no watch: it cannot tell
    ASSERT_EQ(FILE_DirWaitFirst(in.c_str(), 0, kWatchLastWrite), 0);
    EXPECT_EQ(FILE_DirTakeNewNames(), 0);

    WriteTextFile(in + "/a.xml", "x");
    EXPECT_EQ(FILE_DirTakeNewNames(), 1);
    EXPECT_EQ(FILE_DirTakeNewNames(), 0);  // told once
    int result = -1;
    EXPECT_LT(TimedWaitNext(kLongWait, &result), milliseconds(2000));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Count(Log(), "FILE_DirWaitNext WaitForSingleObject OK"), 1u);

    // A move in is a new name; a deletion or a rewrite in place is not.
    WriteTextFile(root / "b.part", "x");
    std::filesystem::rename(root / "b.part", in + "/b.xml");
    EXPECT_EQ(FILE_DirTakeNewNames(), 1);
    std::filesystem::remove(in + "/a.xml");
    WriteTextFile(in + "/b.xml", "rewritten");
    EXPECT_EQ(FILE_DirTakeNewNames(), 0);

    // Once the directory itself is gone the watch can no longer tell.
    std::filesystem::remove_all(in);
    EXPECT_EQ(FILE_DirTakeNewNames(), -1);
}

}  // namespace
