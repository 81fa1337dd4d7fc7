#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/log.h"
#include "scratch_dir.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The log carries patient data: a log file the client creates is never
// readable by others, whatever the umask, and readable by a group only when
// its directory hands it a group of its own.
class LogFileMode : public ::testing::Test {
  protected:
    void TearDown() override {
        LOG_Close();
        umask(saved);
    }
    void OpenLog(const std::string& path) { LOG_Open(1, 1, (path + ",0,80").c_str()); }

    mode_t saved = umask(022);
    ScratchDir dir;
};

TEST_F(LogFileMode, CreatedOwnerOnlyWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        umask(mask);
        std::string path = dir / ("client-" + std::to_string(mask) + ".log");
        OpenLog(path);
        LOG_Write(57, "line");
        EXPECT_EQ(ModeOf(path), 0600u);
        // After rotation the new file is made the same way.
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        LOG_Reopen();
        LOG_Write(57, "after rotation");
        LOG_Flush();
        EXPECT_EQ(ModeOf(path), 0600u);
        EXPECT_NE(ReadTextFile(path).find("after rotation"), std::string::npos);
        LOG_Close();
    }
}

TEST_F(LogFileMode, AnExistingFileKeepsItsMode) {
    std::string path = dir / "client.log";
    WriteTextFile(path, "kept\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    OpenLog(path);
    LOG_Write(57, "appended");
    LOG_Close();
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ReadTextFile(path).rfind("kept\n", 0), 0u);
}

TEST_F(LogFileMode, GroupReadableInASetGroupIdDirectoryOfAnotherGroup) {
    // The group of the directory must differ from the process's own; only
    // root can hand a directory to any group.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory another group";
    }
    std::string logs = dir / "logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0750), 0);
    gid_t other = getegid() == 4 ? 5 : 4;  // adm, or tty where the test runs as adm
    ASSERT_EQ(chown(logs.c_str(), geteuid(), other), 0);
    ASSERT_EQ(chmod(logs.c_str(), 02750), 0);
    umask(0077);
    std::string path = logs + "/client.log";
    OpenLog(path);
    LOG_Write(57, "line");
    EXPECT_EQ(ModeOf(path), 0640u);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, other);
}

// --workdir changes the current directory after the log is opened: a
// rotation must open the log again where it was, not beside the work files.
TEST(LogFileName, RelativeLogIsReopenedWhereItWasFirstOpened) {
    ScratchDir start;
    ScratchDir work;
    std::string before(PATH_MAX, '\0');
    ASSERT_NE(getcwd(before.data(), before.size()), nullptr);
    ASSERT_EQ(chdir(start.path().c_str()), 0);
    LOG_Open(1, 1, "client.log,0,80");
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    LOG_Write(57, "before rotation");
    LOG_Flush();
    ASSERT_EQ(rename((start / "client.log").c_str(), (start / "client.log.1").c_str()), 0);
    EXPECT_TRUE(LOG_Reopen());
    LOG_Write(57, "after rotation");
    LOG_Close();
    EXPECT_EQ(chdir(before.c_str()), 0);
    EXPECT_NE(ReadTextFile(start / "client.log.1").find("before rotation"), std::string::npos);
    EXPECT_NE(ReadTextFile(start / "client.log").find("after rotation"), std::string::npos);
    EXPECT_EQ(access((work / "client.log").c_str(), F_OK), -1);
}

}  // namespace
