#include "driver/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "driver/lease.h"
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

#ifdef __linux__
// The files of this machine's lock (in /dev/shm, named after a directory's
// path) this process holds open.
std::vector<std::string> HeldMachineLocks() {
    std::vector<std::string> held;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == "/dev/shm" &&
            target.filename().string().rfind("quelmarin-", 0) == 0) {
            held.push_back(target.string());
        }
    }
    return held;
}

// A clean release leaves no file of this machine's lock behind (a shared
// machine gathered them by the thousand), and one left by a client that
// ended without releasing does not keep the next one out.
TEST(InstanceLock, ReleaseRemovesTheMachineLockFile) {
    ScratchDir dir;
    const std::vector<std::string> before = HeldMachineLocks();
    long holder = -1;
    int error = -1;
    InstanceLock first;
    ASSERT_EQ(first.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    std::vector<std::string> taken;
    for (const std::string& path : HeldMachineLocks()) {
        if (std::find(before.begin(), before.end(), path) == before.end()) {
            taken.push_back(path);
        }
    }
    if (taken.empty()) {
        GTEST_SKIP() << "no /dev/shm here: the lock is the directory's alone";
    }
    ASSERT_EQ(taken.size(), 1u);
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(taken[0]));

    WriteTextFile(taken[0], "999999\n");  // a client killed
    InstanceLock second;
    EXPECT_EQ(second.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    second.Release();
    EXPECT_FALSE(std::filesystem::exists(taken[0]));
}
#endif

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

// A client on another machine whose share carries no locks is known by its
// lease: while it is fresh no client here takes the directory, and the
// status sees it running; run out or released, it keeps nobody out.
TEST(InstanceLock, FreshLeaseOfAnotherMachineKeepsTheDirectory) {
    ScratchDir dir;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    LeaseRecord other;
    other.host = "otra-farmacia";
    other.boot = "b0";
    other.pid = 4321;
    other.started = now - 60;
    const std::string lease = dir / kInstanceLeaseName;
    long holder = -1;
    int error = -1;
    {
        other.renewed = now;
        WriteTextFile(lease, Lease_Format(other));
        InstanceLock lock;
        EXPECT_EQ(lock.Take(dir.path(), &holder, &error), InstanceLock::Result::HeldElsewhere);
        EXPECT_EQ(holder, 4321);
        EXPECT_EQ(lock.Detail().rfind("PID 4321 on host otra-farmacia, lease renewed ", 0), 0u)
            << lock.Detail();
        const InstanceLockProbe probe = InstanceLock_Probe(dir.path());
        EXPECT_TRUE(probe.held);
        EXPECT_EQ(probe.pid, 4321);
        EXPECT_EQ(probe.host, "otra-farmacia");
        // The other machine's record is left as it was.
        EXPECT_EQ(ReadTextFile(lease), Lease_Format(other));
    }
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "released" : "run out");
        other.renewed = released ? now : now - kLeaseLifeSeconds - 5;
        other.released = released;
        WriteTextFile(lease, Lease_Format(other));
        EXPECT_FALSE(InstanceLock_Probe(dir.path()).held);
        InstanceLock lock;
        ASSERT_EQ(lock.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
        // Now this client's, released again when it ends.
        std::optional<LeaseRecord> mine = Lease_Parse(ReadTextFile(lease));
        ASSERT_TRUE(mine.has_value());
        EXPECT_EQ(mine->pid, OwnPid());
        EXPECT_EQ(mine->host, Lease_HostName());
        EXPECT_FALSE(mine->released);
        lock.Release();
        mine = Lease_Parse(ReadTextFile(lease));
        ASSERT_TRUE(mine.has_value());
        EXPECT_TRUE(mine->released);
    }
}

#ifndef _WIN32
// The lock file deleted while held (the first step of deleting its
// directory): closed at once so that the directory's deletion reaches the
// watch, and made and locked again by the holder's next take.
TEST(InstanceLock, DeletedLockFileIsClosedAndTakenAgain) {
    ScratchDir dir;
    long holder = -1;
    int error = -1;
    InstanceLock first;
    ASSERT_EQ(first.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    EXPECT_FALSE(first.CheckLost());
    ASSERT_EQ(unlink((dir / kInstanceLockName).c_str()), 0);
    EXPECT_TRUE(first.CheckLost());
    EXPECT_FALSE(first.CheckLost());
    ASSERT_EQ(first.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    EXPECT_EQ(ReadTextFile(dir / kInstanceLockName),
              std::to_string(OwnPid()) + std::string(kLineEnd));
    InstanceLock second;
    EXPECT_EQ(second.Take(dir.path(), &holder, &error), InstanceLock::Result::HeldElsewhere);
}

// Lock files are made writable by whoever the directory lets write; those
// another user left (root, mode 0644) are taken over once free, and never
// while held.
TEST(InstanceLock, LockFilesOfAnotherUserAreTakenOverWhenFree) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    ScratchDir dir;
    const std::string shared = dir / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    constexpr uid_t kService = 65534;
    ASSERT_EQ(chown(shared.c_str(), 0, kService), 0);
    long holder = -1;
    int error = -1;
    {
        InstanceLock root;
        ASSERT_EQ(root.Take(shared, &holder, &error), InstanceLock::Result::Taken);
        struct stat info {};
        ASSERT_EQ(stat((shared + "/" + kInstanceLockName).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0664u);
    }
    // Left as an older client left them: root's, readable by the others only.
    for (const char* name : {kInstanceLockName, kInstanceLeaseName}) {
        ASSERT_EQ(chmod((shared + "/" + name).c_str(), 0644), 0);
    }
    // As the service's user: 0 taken, 1 refused, 2 failed (with the detail).
    auto takeAsService = [&](const char* report) {
        WriteTextFile(report, "");
        EXPECT_EQ(chmod(report, 0666), 0);  // for the child to write
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(kService) != 0 || setuid(kService) != 0) {
                _exit(3);
            }
            InstanceLock lock;
            long pid = 0;
            int failure = 0;
            const InstanceLock::Result result = lock.Take(shared, &pid, &failure);
            WriteTextFile(report, lock.Detail());
            _exit(result == InstanceLock::Result::Taken           ? 0
                  : result == InstanceLock::Result::HeldElsewhere ? 1
                                                                  : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        InstanceLock root;
        ASSERT_EQ(root.Take(shared, &holder, &error), InstanceLock::Result::Taken);
        for (const char* name : {kInstanceLockName, kInstanceLeaseName}) {
            ASSERT_EQ(chmod((shared + "/" + name).c_str(), 0644), 0);
        }
        EXPECT_EQ(takeAsService((dir / "held.txt").c_str()), 1) << ReadTextFile(dir / "held.txt");
    }
    EXPECT_EQ(takeAsService((dir / "free.txt").c_str()), 0) << ReadTextFile(dir / "free.txt");
    struct stat info {};
    ASSERT_EQ(stat((shared + "/" + kInstanceLockName).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kService);
    // ... and the other way round: root takes the service's files.
    {
        InstanceLock root;
        EXPECT_EQ(root.Take(shared, &holder, &error), InstanceLock::Result::Taken) << root.Detail();
    }
    // A file the service can neither write nor replace is no lock for it:
    // said, not ignored.
    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    ASSERT_EQ(chown((shared + "/" + kInstanceLockName).c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((shared + "/" + kInstanceLockName).c_str(), 0644), 0);
    EXPECT_EQ(takeAsService((dir / "stuck.txt").c_str()), 2);
    EXPECT_NE(ReadTextFile(dir / "stuck.txt")
                  .find("is not writable by this user and cannot be "
                        "replaced"),
              std::string::npos)
        << ReadTextFile(dir / "stuck.txt");
}
#endif

}  // namespace
