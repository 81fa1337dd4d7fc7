#include "driver/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "driver/lease.h"
#include "file/file.h"
#include "scratch_dir.h"

namespace {

bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// Polls `condition` for up to five seconds.
template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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

using namespace std::chrono_literals;

// Leases short enough for a test: renewed every 50 ms, gone after 300 ms.
const LeaseTiming kQuick = LeaseTiming::WithPeriod(50ms);
const std::string kThisMachine = "00112233445566778899aabbccddeeff";

// Another machine's client on a share whose locks do not reach this one:
// its lease record, renewed by a thread while `renewing`.
class OtherMachine {
  public:
    explicit OtherMachine(std::string directory) : directory_(std::move(directory)) {
        // Moved in whole: GCC 12 at -O3 warns falsely (-Wrestrict) of the
        // copy an assignment from a literal inlines here.
        record_.machine = std::string("ffeeddccbbaa99887766554433221100");
        record_.host = std::string("otra-farmacia");
        record_.pid = 4321;
        record_.token = std::string("t");
        record_.periodMs = 50;
        record_.renewed = static_cast<int64_t>(time(nullptr));
        Write();
    }
    ~OtherMachine() { Stop(); }
    // Replaced whole, so that the holder reading its lease back never sees
    // it half written.
    void Write() {
        ++record_.count;
        const std::string path = directory_ + "/" + kInstanceLeaseName;
        WriteTextFile(path + ".new", Lease_Format(record_));
        // On Windows a rename onto a file another writer is renaming onto
        // at that moment (the holder renewing) fails for a moment: tried
        // again, as the client's own writer does.
        std::error_code error;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::rename(path + ".new", path, error);
            if (!error) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the other machine's lease could not be written: " << error.message();
    }
    void Renew() {
        thread_ = std::thread([this] {
            while (!stop_) {
                Write();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    LeaseRecord& record() { return record_; }

  private:
    std::string directory_;
    LeaseRecord record_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client on another machine whose share carries no locks is known by its
// lease, watched on this machine's own clock: while it changes, its holder
// runs and no client here takes the directory; left unchanged for its life
// (whatever its calendar time says), it is taken over; released, at once.
TEST(InstanceLock, AnotherMachinesLeaseIsWatchedNotCompared) {
    ScratchDir dir;
    const std::string lease = dir / kInstanceLeaseName;
    long holder = -1;
    int error = -1;
    {
        OtherMachine other(dir.path());
        other.Renew();
        InstanceLock lock(kThisMachine, kQuick);
        EXPECT_EQ(lock.Take(dir.path(), &holder, &error), InstanceLock::Result::Watching);
        int watching = 0;
        EXPECT_EQ(
            lock.TakeWatching(dir.path(), &holder, &error, [&](const std::string&) { ++watching; }),
            InstanceLock::Result::HeldElsewhere);
        EXPECT_EQ(holder, 4321);
        EXPECT_EQ(lock.Detail().rfind("PID 4321 on host otra-farmacia, lease renewed at ", 0), 0u)
            << lock.Detail();
        // Seen changing by a reader that watches; one that cannot wait
        // takes it for running.
        for (auto watch : {0ms, 500ms}) {
            const InstanceLockProbe probe = InstanceLock_Probe(dir.path(), watch, kQuick);
            EXPECT_TRUE(probe.held);
            EXPECT_EQ(probe.pid, 4321);
            EXPECT_EQ(probe.host, "otra-farmacia");
        }
        other.Stop();
    }
    for (const int64_t clock : {int64_t{-3 * 3600}, int64_t{40}, int64_t{3 * 3600}}) {
        SCOPED_TRACE(clock);
        OtherMachine other(dir.path());
        other.record().renewed += clock;
        other.Write();
        const std::string left = ReadTextFile(lease);
        const InstanceLockProbe probe = InstanceLock_Probe(dir.path(), 500ms, kQuick);
        EXPECT_FALSE(probe.held);
        EXPECT_TRUE(probe.unchanged);
        InstanceLock lock(kThisMachine, kQuick);
        const auto start = LeaseWatch::Clock::now();
        ASSERT_EQ(lock.TakeWatching(dir.path(), &holder, &error, nullptr),
                  InstanceLock::Result::Taken);
        EXPECT_GE(LeaseWatch::Clock::now() - start, kQuick.life);
        std::optional<LeaseRecord> mine = Lease_Parse(ReadTextFile(lease));
        ASSERT_TRUE(mine.has_value());
        EXPECT_EQ(mine->pid, OwnPid());
        EXPECT_EQ(mine->machine, kThisMachine);
        lock.Release();
        mine = Lease_Parse(ReadTextFile(lease));
        ASSERT_TRUE(mine.has_value());
        EXPECT_TRUE(mine->released);
    }
    {
        OtherMachine other(dir.path());
        other.record().released = true;
        other.Write();
        EXPECT_FALSE(InstanceLock_Probe(dir.path(), 500ms, kQuick).held);
        InstanceLock lock(kThisMachine, kQuick);
        EXPECT_EQ(lock.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    }
}

// This machine's own lease, left by a client killed or from before a
// reboot (its clock an hour ahead then): the OS lock decides, at once.
TEST(InstanceLock, ThisMachinesLeftLeaseNeverWaits) {
    ScratchDir dir;
    LeaseRecord left = Lease_Own(Lease_Holder(kThisMachine, kQuick), 9, time(nullptr) + 3600);
    left.pid = 999999;  // no such process
    WriteTextFile(dir / kInstanceLeaseName, Lease_Format(left));
    long holder = -1;
    int error = -1;
    InstanceLock lock(kThisMachine, kQuick);
    EXPECT_EQ(lock.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
}

// The same left lease read without taking the lock (--status, or
// --resubmit-interrupted before it settles anything): told free at once, not
// watched as another machine's would be.
TEST(InstanceLock, ThisMachinesLeftLeaseIsProbedFreeAtOnce) {
    const std::string machine = Lease_MachineId("");
    if (machine.empty()) {
        GTEST_SKIP() << "no machine id here: every lease is watched";
    }
    ScratchDir dir;
    LeaseRecord left = Lease_Own(Lease_Holder(machine, kQuick), 9, time(nullptr));
    left.pid = 999999;  // no such process
    WriteTextFile(dir / kInstanceLeaseName, Lease_Format(left));
    const InstanceLockProbe probe = InstanceLock_Probe(dir.path(), 500ms, kQuick);
    EXPECT_FALSE(probe.held);
    EXPECT_FALSE(probe.unchanged) << "watched as another machine's lease";
}

// The holder reads its lease back: overwritten by another client, deleted
// or damaged, the directory is reported lost (once), the lease is neither
// renewed over the other's nor marked released, and Take gets it back only
// as a newcomer would.
TEST(InstanceLock, HolderThatFindsItsLeaseTakenReportsItAndLeavesIt) {
    ScratchDir scratch;
    for (const char* how : {"taken", "deleted", "damaged"}) {
        SCOPED_TRACE(how);
        const std::string directory = scratch / how;
        std::filesystem::create_directory(directory);
        const std::string lease = directory + "/" + kInstanceLeaseName;
        long holder = -1;
        int error = -1;
        InstanceLock lock(kThisMachine, kQuick);
        std::atomic<int> troubles{0};
        lock.OnTrouble([&] { ++troubles; });
        ASSERT_EQ(lock.Take(directory, &holder, &error), InstanceLock::Result::Taken);
        EXPECT_TRUE(lock.CheckLeases().empty());
        // Renewed meanwhile, as ours.
        auto renewals = [&] {
            const std::optional<LeaseRecord> record = Lease_Parse(ReadTextFile(lease));
            return record ? record->count : 0;
        };
        const uint64_t count = renewals();
        ASSERT_TRUE(WaitUntil([&] { return renewals() > count; }));

        std::unique_ptr<OtherMachine> other;
        const std::string what = how;
        if (what == "taken") {
            other = std::make_unique<OtherMachine>(directory);
        } else if (what == "deleted") {
            std::filesystem::remove(lease);
        } else {
            WriteTextFile(lease, "quelmarin lea");
        }
        const std::string left = Exists(lease) ? ReadTextFile(lease) : "";
        // The renewing thread finds it too, and says so.
        ASSERT_TRUE(WaitUntil([&] { return troubles > 0; }));
        const std::vector<InstanceLock::Loss> lost = lock.CheckLeases();
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].directory, directory);
        EXPECT_NE(lost[0].detail.find(what == "taken"     ? "PID 4321 on host otra-farmacia"
                                      : what == "deleted" ? "deleted"
                                                          : "damaged"),
                  std::string::npos)
            << lost[0].detail;
        EXPECT_TRUE(lock.CheckLeases().empty());  // said once
        std::this_thread::sleep_for(3 * kQuick.renew);
        EXPECT_EQ(Exists(lease) ? ReadTextFile(lease) : "", left);  // not written over

        if (what == "taken") {
            // Another machine's lease that goes on changing keeps it out.
            other->Renew();
            EXPECT_EQ(lock.TakeWatching(directory, &holder, &error, nullptr),
                      InstanceLock::Result::HeldElsewhere);
            other->Stop();
            const std::string last = ReadTextFile(lease);
            lock.Release();
            EXPECT_EQ(ReadTextFile(lease), last) << "released a lease not its own";
            continue;
        }
        // Deleted or damaged: nobody's, taken back at once.
        EXPECT_EQ(lock.TakeWatching(directory, &holder, &error, nullptr),
                  InstanceLock::Result::Taken);
        EXPECT_TRUE(Lease_Parse(ReadTextFile(lease)).has_value());
        EXPECT_TRUE(lock.CheckLeases().empty());
    }
}

// A machine cloned with its identity (the same machine id, the same PID
// namespace: virtual machines copied whole) takes the lease while this
// client holds it, since the PID it finds there does not run on the clone.
// Once this client has seen its lease taken from it while it ran, that lease
// is a live client's whatever it names: taken back only once it stops
// changing, not at once, or the two would hand the directory back and forth
// at every renewal and both take requests.
TEST(InstanceLock, LeaseTakenByACloneIsWatchedBeforeTakingItBack) {
    ScratchDir dir;
    long holder = -1;
    int error = -1;
    InstanceLock lock(kThisMachine, kQuick);
    ASSERT_EQ(lock.Take(dir.path(), &holder, &error), InstanceLock::Result::Taken);
    OtherMachine clone(dir.path());
    const LeaseHolder self = Lease_Holder(kThisMachine, kQuick);
    clone.record().machine = self.machine;
    clone.record().host = self.host;
    clone.record().boot = self.boot;
    clone.record().pids = self.pids;
    clone.record().pid = 999999;  // no such process here
    clone.Write();
    clone.Renew();
    ASSERT_TRUE(WaitUntil([&] { return !lock.CheckLeases().empty(); }));
    EXPECT_EQ(lock.TakeWatching(dir.path(), &holder, &error, nullptr),
              InstanceLock::Result::HeldElsewhere);
    EXPECT_EQ(holder, 999999);
    // Stopped (its clone powered off): taken back once unchanged its life.
    clone.Stop();
    EXPECT_EQ(lock.TakeWatching(dir.path(), &holder, &error, nullptr), InstanceLock::Result::Taken);
    const std::optional<LeaseRecord> mine = Lease_Parse(ReadTextFile(dir / kInstanceLeaseName));
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->pid, OwnPid());
}

#ifndef _WIN32
// Another directory comes to the path of one locked (a share mounted over
// it, here a directory renamed away and a new one made): CheckLost says so,
// and Take locks the one there now.
TEST(InstanceLock, LockFollowsTheDirectoryAtThePath) {
    ScratchDir dir;
    const std::string in = dir / "in";
    std::filesystem::create_directory(in);
    long holder = -1;
    int error = -1;
    InstanceLock lock(kThisMachine, kQuick);
    ASSERT_EQ(lock.Take(in, &holder, &error), InstanceLock::Result::Taken);
    EXPECT_FALSE(lock.CheckLost());
    std::filesystem::rename(in, dir / "old");
    std::filesystem::create_directory(in);
    EXPECT_TRUE(lock.CheckLost());
    EXPECT_FALSE(Exists(in + "/" + kInstanceLockName));
    ASSERT_EQ(lock.Take(in, &holder, &error), InstanceLock::Result::Taken);
    EXPECT_TRUE(Exists(in + "/" + kInstanceLockName));
    EXPECT_FALSE(lock.CheckLost());
    EXPECT_EQ(InstanceLock().Take(in, &holder, &error), InstanceLock::Result::HeldElsewhere);
    const std::optional<LeaseRecord> lease =
        Lease_Parse(ReadTextFile(in + "/" + kInstanceLeaseName));
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->pid, OwnPid());
}
#endif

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

// Runs `body` in a child process: its exit status, or -1 when it has not
// ended within ten seconds (killed then), so that a hang fails the test
// instead of stopping the suite.
template <typename Body>
int InChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Something other than a file at the lease's name (a directory, a FIFO, made
// by mistake or on purpose): no client hangs on it, a newcomer does not take
// a directory where it cannot leave a lease for the others to see (it says
// why), and a holder whose lease becomes one reports the directory lost.
TEST(InstanceLock, LeaseThatIsNoFileNeitherHangsNorIsTaken) {
    ScratchDir scratch;
    for (const char* what : {"directory", "fifo"}) {
        SCOPED_TRACE(what);
        const std::string directory = scratch / what;
        std::filesystem::create_directory(directory);
        const std::string lease = directory + "/" + kInstanceLeaseName;
        auto block = [&] {
            return std::string(what) == "fifo" ? mkfifo(lease.c_str(), 0644)
                                               : mkdir(lease.c_str(), 0755);
        };
        ASSERT_EQ(block(), 0);
        const std::string detail = scratch / (std::string(what) + ".detail");
        EXPECT_EQ(InChild([&] {
                      InstanceLock lock(kThisMachine, kQuick);
                      long holder = 0;
                      int error = 0;
                      const InstanceLock::Result result = lock.Take(directory, &holder, &error);
                      WriteTextFile(detail, lock.Detail());
                      return result == InstanceLock::Result::Unavailable ? 0 : 1;
                  }),
                  0)
            << (Exists(detail) ? ReadTextFile(detail) : "");
        EXPECT_NE(ReadTextFile(detail).find(kInstanceLeaseName), std::string::npos)
            << ReadTextFile(detail);
        EXPECT_EQ(InChild([&] { return InstanceLock_Probe(directory, 200ms, kQuick).held; }), 0);

        std::filesystem::remove(lease);
        EXPECT_EQ(InChild([&] {
                      InstanceLock lock(kThisMachine, kQuick);
                      long holder = 0;
                      int error = 0;
                      if (lock.Take(directory, &holder, &error) != InstanceLock::Result::Taken) {
                          return 2;
                      }
                      if (unlink(lease.c_str()) != 0 || block() != 0) {
                          return 3;
                      }
                      std::vector<InstanceLock::Loss> lost;
                      if (!WaitUntil([&] { return !(lost = lock.CheckLeases()).empty(); })) {
                          return 4;
                      }
                      return lost.size() == 1 && lost[0].directory == directory ? 0 : 5;
                  }),
                  0);
        std::filesystem::remove(lease);
    }
}

// A FIFO at the lock file's name, where nobody holds it (left by mistake, or
// made by another user of the machine): neither --status's probe nor a
// client started as another user that can only read it waits on it.
TEST(InstanceLock, LockFileThatIsAFifoHangsNobody) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / kInstanceLockName).c_str(), 0644), 0);
    EXPECT_EQ(InChild([&] { return InstanceLock_Probe(dir.path(), 0ms, kQuick).held ? 1 : 0; }), 0);
    if (geteuid() == 0) {
        EXPECT_NE(InChild([&] {
                      if (setgid(65534) != 0 || setuid(65534) != 0) {
                          return 3;
                      }
                      InstanceLock lock(kThisMachine, kQuick);
                      long holder = 0;
                      int error = 0;
                      return lock.Take(dir.path(), &holder, &error) == InstanceLock::Result::Taken
                                 ? 1
                                 : 0;
                  }),
                  -1);
    }
}

// A lease that can still be read but no longer written (made read-only, a
// share that stops taking writes): it stops changing, and a client elsewhere
// takes it over once it has not changed for its life. Its holder reports the
// directory lost well before, and does not take it back while it cannot
// write it; it is not left serving on a lease that keeps nobody out.
TEST(InstanceLock, HolderWhoseLeaseCannotBeRenewedReportsItLost) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a read-only mount of the lease";
    }
    ScratchDir dir;
    const std::string lease = dir / kInstanceLeaseName;
    const std::string detail = dir / "detail";
    constexpr int kNoMounts = 10;
    const int result = InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return kNoMounts;
        }
        InstanceLock lock(kThisMachine, kQuick);
        long holder = 0;
        int error = 0;
        if (lock.Take(dir.path(), &holder, &error) != InstanceLock::Result::Taken) {
            return 2;
        }
        if (mount(lease.c_str(), lease.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, lease.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                0) {
            return kNoMounts;
        }
        std::vector<InstanceLock::Loss> lost;
        if (!WaitUntil([&] { return !(lost = lock.CheckLeases()).empty(); })) {
            return 3;
        }
        WriteTextFile(detail, lost[0].detail);
        // Still ours as written, but not to be taken back unwritable.
        if (lock.Take(dir.path(), &holder, &error) != InstanceLock::Result::Unavailable) {
            return 4;
        }
        return lost.size() == 1 && lost[0].directory == dir.path() ? 0 : 5;
    });
    if (result == kNoMounts) {
        GTEST_SKIP() << "mount namespaces are not allowed here";
    }
    EXPECT_EQ(result, 0);
    EXPECT_NE((Exists(detail) ? ReadTextFile(detail) : "").find("could not be renewed"),
              std::string::npos);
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
