#include "driver/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>

#include "file/file.h"
#include "scratch_dir.h"

namespace {

#ifdef _WIN32
long OwnPid() {
    return static_cast<long>(GetCurrentProcessId());
}
#else
long OwnPid() {
    return static_cast<long>(getpid());
}
#endif

// A second lock object stands for a second client: the lock is per open file,
// so it conflicts with the first even inside one process.
TEST(InstanceLock, HeldUntilReleasedAndProbedWithoutTakingIt) {
    ScratchDir dir;
    const std::string lockFile = dir / "quelmarin.lock";
    EXPECT_FALSE(InstanceLock_Probe(dir.path()).held);

    long holder = -1;
    int error = -1;
    InstanceLock first;
    ASSERT_EQ(first.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    EXPECT_EQ(ReadTextFile(lockFile), std::to_string(OwnPid()) + std::string(kLineEnd));
    // The same directory under another name is the same lock, taken once.
    EXPECT_EQ(first.Take(dir.path() + "/.", &holder, &error), InstanceLock::Result::Taken);

    InstanceLockProbe probe = InstanceLock_Probe(dir.path());
    EXPECT_TRUE(probe.held);
    EXPECT_EQ(probe.pid, OwnPid());

    InstanceLock second;
    EXPECT_EQ(second.Take(dir.path(), &holder, &error), InstanceLock::Result::HeldElsewhere);
    EXPECT_EQ(holder, OwnPid());
    // A probe in between does not take the lock from its holder.
    EXPECT_TRUE(InstanceLock_Probe(dir.path()).held);
    EXPECT_EQ(second.Take(dir.path(), &holder, &error), InstanceLock::Result::HeldElsewhere);

    first.Release();
    probe = InstanceLock_Probe(dir.path());
    EXPECT_FALSE(probe.held);
    EXPECT_EQ(probe.pid, OwnPid());  // the last holder's
    EXPECT_EQ(second.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    EXPECT_TRUE(std::filesystem::exists(lockFile));
}

// An input directory deleted and made again while its client runs (a
// cleanup script, a share reconnecting) must not let a second client in.
TEST(InstanceLock, DirectoryDeletedWhileHeldStaysLocked) {
    ScratchDir dir;
    const std::string in = dir / "in";
    std::filesystem::create_directory(in);
    long holder = -1;
    int error = -1;
    InstanceLock first;
    ASSERT_EQ(first.Take(in, &holder, &error), InstanceLock::Result::Taken);
    std::error_code failure;
    std::filesystem::remove_all(in, failure);
#ifdef _WIN32
    // The lock file held open keeps the directory.
    EXPECT_TRUE(failure);
    EXPECT_TRUE(std::filesystem::exists(in + "/" + kInstanceLockName));
#else
    // The lock goes by the path, not by the directory.
    ASSERT_FALSE(failure) << failure.message();
    std::filesystem::create_directory(in);
    const InstanceLockProbe probe = InstanceLock_Probe(in);
    EXPECT_TRUE(probe.held);
    EXPECT_EQ(probe.pid, OwnPid());
    InstanceLock second;
    EXPECT_EQ(second.Take(in, &holder, &error), InstanceLock::Result::HeldElsewhere);
    EXPECT_EQ(holder, OwnPid());
    // The file naming the holder went with the directory; the holder's
    // next take writes it again.
    EXPECT_FALSE(std::filesystem::exists(in + "/" + kInstanceLockName));
    EXPECT_EQ(first.Take(in, &holder, &error), InstanceLock::Result::Taken);
    EXPECT_EQ(ReadTextFile(in + "/" + kInstanceLockName),
              std::to_string(OwnPid()) + std::string(kLineEnd));
#endif
    EXPECT_EQ(InstanceLock().Take(in, &holder, &error), InstanceLock::Result::HeldElsewhere);
}

TEST(InstanceLock, MissingDirectoryCannotBeLocked) {
    ScratchDir dir;
    long holder = -1;
    int error = 0;
    InstanceLock lock;
    EXPECT_EQ(lock.Take(dir / "missing", &holder, &error), InstanceLock::Result::Unavailable);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(holder, 0);
    EXPECT_FALSE(InstanceLock_Probe(dir / "missing").held);
}

}  // namespace
