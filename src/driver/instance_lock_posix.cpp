// The instance lock on Linux: flock on "quelmarin.lock" inside the directory
// and on a file of /dev/shm named after the directory's real path, both kept
// open for the run, and the lease record beside them. A clean end removes
// the /dev/shm file (while still holding it, so that a client opening it
// meanwhile sees it replaced and opens it again).
//
// Invariants: every entry of `held_` holds its directory's per-path lock
// when it has one, and its "quelmarin.lock" unless `handle` is -1 (the file
// was deleted, or the directory deleted and not locked again since). A lock
// file is taken only once it is locked and still the file its name names, so
// that a file replaced meanwhile (an old one of another user taken over) is
// never held by two clients at once.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "driver/instance_lock.h"
#include "driver/lease.h"
#include "driver/lease_file.h"
#include "file/file.h"

namespace {

// A descriptor that closes itself and can be handed on.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(-1); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    void reset(int fd) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int fd_;
};

// A reader probing the lock holds it shared for a moment; a start that falls
// into that moment tries again rather than taking the reader for a client.
constexpr int kLockTries = 10;
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);

long readPid(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    long pid = strtol(text, nullptr, 10);
    return pid > 0 ? pid : 0;
}

long readPidAt(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd.get() >= 0 ? readPid(fd.get()) : 0;
}

std::string lockPath(const std::string& directory) {
    return FILE_JoinPath({directory, kInstanceLockName});
}

std::string leasePath(const std::string& directory) {
    return FILE_JoinPath({directory, kInstanceLeaseName});
}

// The directory's real path (links and "." resolved), or "" with errno set.
std::string realDirectory(const std::string& directory) {
    char resolved[PATH_MAX];
    return ::realpath(directory.c_str(), resolved) != nullptr ? resolved : "";
}

// FNV-1a: one name per real path.
uint64_t pathKey(const std::string& real) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : real) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string pathLockPath(uint64_t key) {
    char name[64];
    snprintf(name, sizeof name, "/dev/shm/quelmarin-%016llx.lock",
             static_cast<unsigned long long>(key));
    return name;
}

// Lock files are writable by whoever the directory lets write in it, so
// that a client started by another user can take them over.
mode_t lockFileMode(const std::string& directory) {
    struct stat info {};
    mode_t mode = 0644;
    if (::stat(directory.c_str(), &info) == 0) {
        mode |= info.st_mode & 0022;
    }
    return mode;
}

std::string ownerText(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return "";
    }
    char text[64];
    snprintf(text, sizeof text, " (owner uid %u, mode %04o)", static_cast<unsigned>(info.st_uid),
             static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

enum class Outcome { Locked, Busy, Failed };

// flock with the retries a probe's shared moment calls for.
Outcome lockExclusive(int fd, int* error) {
    for (int tries = 1;; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return Outcome::Locked;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            *error = errno;
            return Outcome::Failed;
        }
        if (tries == kLockTries) {
            return Outcome::Busy;
        }
        std::this_thread::sleep_for(kLockRetryPause);
    }
}

// Opens and locks the lock file `path`, made with `mode` when missing
// (never blocking: a FIFO at the name would hold a reader until a writer came).
// Locked: *fd is held. Busy: *fd is open on the file another process holds
// (for its PID). Failed: *error and *why say why. A file this user may not
// write is replaced when it is free and the directory allows it; where it
// does not, `readOnlyWillDo` takes the lock on the file opened for reading
// (a local file system's flock does not need more).
Outcome openLocked(const std::string& path, mode_t mode, bool readOnlyWillDo, Fd* fd, int* error,
                   std::string* why) {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (file.get() < 0 && errno == ENOENT) {
            file =
                Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
            if (file.get() < 0 && errno == EEXIST) {
                continue;  // made meanwhile by another client
            }
            if (file.get() >= 0) {
                (void)::fchmod(file.get(), mode);  // whatever the umask took away
            }
        }
        bool readOnly = false;
        if (file.get() < 0 && (errno == EACCES || errno == EPERM)) {
            // Another user's file, or one a sticky directory keeps from us.
            Fd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            if (other.get() < 0) {
                *error = errno;
                *why = "cannot open " + path + ": " + strerror(errno);
                return Outcome::Failed;
            }
            switch (lockExclusive(other.get(), error)) {
                case Outcome::Busy:
                    *fd = Fd(other.release());
                    return Outcome::Busy;
                case Outcome::Failed:
                    *why = "cannot lock " + path + ownerText(other.get()) + ": " + strerror(*error);
                    return Outcome::Failed;
                case Outcome::Locked:
                    break;
            }
            // Free: nobody runs on it. Replaced by a file of our own while
            // held, so that no other taker can slip in between.
            if (::unlink(path.c_str()) == 0) {
                continue;
            }
            if (!readOnlyWillDo) {
                *error = EACCES;
                *why = path + ownerText(other.get()) +
                       " is not writable by this user and cannot be replaced: " + strerror(errno);
                return Outcome::Failed;
            }
            file = Fd(other.release());
            readOnly = true;
        }
        if (file.get() < 0) {
            *error = errno;
            *why = "cannot open " + path + ": " + strerror(errno);
            return Outcome::Failed;
        }
        if (!readOnly) {
            switch (lockExclusive(file.get(), error)) {
                case Outcome::Busy:
                    *fd = Fd(file.release());
                    return Outcome::Busy;
                case Outcome::Failed:
                    *why = "cannot lock " + path + ": " + strerror(*error);
                    return Outcome::Failed;
                case Outcome::Locked:
                    break;
            }
        }
        // Still the file of that name: one replaced meanwhile is tried again.
        struct stat named {};
        struct stat held {};
        if (::stat(path.c_str(), &named) == 0 && ::fstat(file.get(), &held) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            *fd = Fd(file.release());
            return Outcome::Locked;
        }
    }
    *error = EAGAIN;
    *why = "cannot lock " + path + ": replaced again and again";
    return Outcome::Failed;
}

// Replaces the content of `fd` with this process's PID.
void writePid(int fd) {
    const std::string pid = std::to_string(static_cast<long>(getpid())) + std::string(kLineEnd);
    if (::ftruncate(fd, 0) == 0) {
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    }
}

// Whether the held file is still in its directory (not deleted since).
bool stillThere(intptr_t handle) {
    struct stat info {};
    return handle != -1 && ::fstat(static_cast<int>(handle), &info) == 0 && info.st_nlink > 0;
}

bool sameDirectory(const std::string& directory, uint64_t volume, uint64_t index) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_dev) == volume &&
           static_cast<uint64_t>(info.st_ino) == index;
}

}  // namespace

std::optional<std::string> LeaseFile_Read(const std::string& directory) {
    // Not blocking: a FIFO at the name would hold the reader until a writer came.
    Fd fd(::open(leasePath(directory).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    char text[2 * kLeaseRecordSize];
    const ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(text, static_cast<size_t>(n));
}

std::string LeaseFile_Write(const std::string& directory, const std::string& text) {
    const std::string path = leasePath(directory);
    const mode_t mode = lockFileMode(directory);
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    Fd fd(::open(path.c_str(), kFlags));
    if (fd.get() < 0 && (errno == EACCES || errno == EPERM)) {
        // Another user's record: ours now, since we hold the lock.
        (void)::unlink(path.c_str());
    }
    if (fd.get() < 0) {
        fd = Fd(::open(path.c_str(), kFlags | O_CREAT, mode));
        if (fd.get() < 0) {
            return "cannot write " + path + ": " + strerror(errno);
        }
        (void)::fchmod(fd.get(), mode);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return "cannot write " + path + ": not a regular file";
    }
    const ssize_t written = ::pwrite(fd.get(), text.data(), text.size(), 0);
    if (written != static_cast<ssize_t>(text.size())) {
        return "cannot write " + path + ": " + (written < 0 ? strerror(errno) : "written short");
    }
    (void)!::ftruncate(fd.get(), static_cast<off_t>(text.size()));
    return "";
}

std::string Lease_SystemMachineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream file(path);
        std::string id;
        if (std::getline(file, id) && !id.empty()) {
            return id;
        }
    }
    return "";
}

std::string Lease_PidNamespace() {
    char link[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n <= 0) {
        return "";
    }
    const std::string text(link, static_cast<size_t>(n));  // "pid:[4026531836]"
    const size_t open = text.find('[');
    const size_t close = text.find(']');
    return open != std::string::npos && close > open ? text.substr(open + 1, close - open - 1)
                                                     : text;
}

std::string Lease_HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string Lease_BootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

InstanceLockProbe InstanceLock_Probe(const std::string& directory, std::chrono::milliseconds watch,
                                     const LeaseTiming& timing) {
    InstanceLockProbe probe;
    auto busy = [](int fd) {
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            return errno == EWOULDBLOCK;
        }
        ::flock(fd, LOCK_UN);
        return false;
    };
    Fd named(::open(lockPath(directory).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (named.get() >= 0) {
        probe.pid = readPid(named.get());
        probe.held = busy(named.get());
    }
    const std::string real = realDirectory(directory);
    if (real.empty()) {
        return probe;
    }
    if (!probe.held) {
        Fd fd(::open(pathLockPath(pathKey(real)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() >= 0 && busy(fd.get())) {
            probe.held = true;
            probe.pid = probe.pid != 0 ? probe.pid : readPid(fd.get());
        }
    }
    if (!probe.held) {
        LeaseFile_Probe(directory, watch, timing, probe);
    }
    return probe;
}

InstanceLock::~InstanceLock() {
    Release();
}

bool InstanceLock::inPlace(const Held& held) const {
    return stillThere(held.handle) && sameDirectory(held.directory, held.volume, held.index);
}

void InstanceLock::Release() {
    stopRenewing();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Held& held : held_) {
        if (held.handle != -1) {
            // Only a lease still ours is released: one another client took
            // is left to it.
            if (inPlace(held) && verifyLease(held)) {
                writeOwnLease(held, true);
            }
            ::close(static_cast<int>(held.handle));
        }
        if (held.pathLock != -1) {
            // Removed while still held, so that no file of this machine's
            // lock outlives a clean exit; a client that opened it meanwhile
            // finds it is no longer the file of that name and makes another.
            const std::string path = pathLockPath(held.pathKey);
            struct stat named {};
            struct stat own {};
            if (::stat(path.c_str(), &named) == 0 &&
                ::fstat(static_cast<int>(held.pathLock), &own) == 0 && named.st_dev == own.st_dev &&
                named.st_ino == own.st_ino) {
                (void)::unlink(path.c_str());
            }
            ::close(static_cast<int>(held.pathLock));
        }
    }
    held_.clear();
}

bool InstanceLock::CheckLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool lost = false;
    for (Held& held : held_) {
        struct stat info {};
        if (held.handle != -1 && ::fstat(static_cast<int>(held.handle), &info) == 0 &&
            info.st_nlink == 0) {
            // Closed at once: held open, it would keep the directory's
            // deletion from the directory watch.
            ::close(static_cast<int>(held.handle));
            held.handle = -1;
            lost = true;
        } else if (held.handle != -1 && ::stat(held.directory.c_str(), &info) == 0 &&
                   (static_cast<uint64_t>(info.st_dev) != held.volume ||
                    static_cast<uint64_t>(info.st_ino) != held.index)) {
            // Another directory at the path: a share mounted over it, or the
            // directory replaced. The one there now is to be locked.
            lost = true;
        }
    }
    return lost;
}

InstanceLock::Result InstanceLock::Take(const std::string& directory, long* holderPid, int* error) {
    *holderPid = 0;
    *error = 0;
    detail_.clear();
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = S_ISDIR(info.st_mode) || info.st_mode == 0 ? errno : ENOTDIR;
        detail_ = strerror(*error);
        return Result::Unavailable;
    }
    const std::string real = realDirectory(directory);
    if (real.empty()) {
        *error = errno;
        detail_ = strerror(*error);
        return Result::Unavailable;
    }
    const uint64_t volume = static_cast<uint64_t>(info.st_dev);
    const uint64_t index = static_cast<uint64_t>(info.st_ino);
    const uint64_t key = pathKey(real);
    const std::string identity = std::to_string(volume) + ":" + std::to_string(index);
    std::lock_guard<std::mutex> guard(mutex_);
    ensureHolder();
    Held* same = nullptr;
    for (Held& held : held_) {
        if ((held.volume == volume && held.index == index) || held.pathKey == key) {
            same = &held;
        }
    }
    if (same != nullptr && stillThere(same->handle) && same->volume == volume &&
        same->index == index) {
        if (!same->leaseLost) {
            return Result::Taken;
        }
        // Held here all along, but its lease was taken: the OS locks are
        // kept, and the lease decides when it comes back.
        const Result result = judgeLease(directory, identity, holderPid, true);
        if (result != Result::Taken) {
            return result;
        }
        same->directory = directory;
        if (const std::string problem = writeOwnLease(*same); !problem.empty()) {
            *error = EIO;
            detail_ = problem;
            return Result::Unavailable;
        }
        same->leaseLost = false;
        same->lossReported = false;
        return result;
    }
    Held fresh;
    Fd pathLock(-1);
    if (same == nullptr) {
        // This machine first: a directory deleted and made again under the
        // same path is still its client's.
        const std::string path = pathLockPath(key);
        std::string why;
        switch (openLocked(path, 0666, true, &pathLock, error, &why)) {
            case Outcome::Locked:
                break;
            case Outcome::Busy: {
                // The file in the directory names the holder; the one here
                // may be an older client's that this user could not write.
                const long pid = readPidAt(lockPath(directory));
                *holderPid = pid != 0 ? pid : readPid(pathLock.get());
                detail_ = "PID " + std::to_string(*holderPid);
                return Result::HeldElsewhere;
            }
            case Outcome::Failed:
                // /dev/shm missing or unusable: the lock inside the
                // directory still keeps every other client out.
                pathLock = Fd(-1);
                *error = 0;
                break;
        }
    }
    Fd inside(-1);
    std::string why;
    switch (openLocked(lockPath(directory), lockFileMode(directory), false, &inside, error, &why)) {
        case Outcome::Locked:
            break;
        case Outcome::Busy:
            *holderPid = readPid(inside.get());
            detail_ = "PID " + std::to_string(*holderPid);
            return Result::HeldElsewhere;
        case Outcome::Failed:
            detail_ = why;
            return Result::Unavailable;
    }
    // The lock file is ours on this machine; a client of another machine
    // whose share does not carry locks is known by its lease.
    if (const Result result = judgeLease(directory, identity, holderPid); result != Result::Taken) {
        return result;
    }
    // Not taken without a lease the clients of other machines can see. A
    // directory this client held, locked anew, is taken with its lease
    // reported lost instead, so that the loop leaves it until it can be.
    Held written;
    written.directory = directory;
    written.renewals = same != nullptr ? same->renewals : 0;
    const std::string leaseProblem = writeOwnLease(written);
    if (!leaseProblem.empty() && same == nullptr) {
        *error = EIO;
        detail_ = leaseProblem;
        return Result::Unavailable;
    }
    // The PIDs are for the operator and the status command; the lock itself
    // does not depend on them, so a failed write leaves the lock held.
    writePid(static_cast<int>(inside.get()));
    if (pathLock.get() >= 0) {
        writePid(pathLock.get());
    }
    if (same != nullptr) {
        // The directory made again, its lock file deleted, or another one
        // mounted at its path: locked anew.
        if (same->handle != -1) {
            ::close(static_cast<int>(same->handle));
        }
        same->handle = inside.release();
        same->volume = volume;
        same->index = index;
        same->directory = directory;
        same->leaseLost = !leaseProblem.empty();
        same->lossReported = false;
        same->lossDetail = leaseProblem;
        same->renewals = written.renewals;
    } else {
        fresh.directory = directory;
        fresh.handle = inside.release();
        fresh.pathLock = pathLock.release();
        fresh.volume = volume;
        fresh.index = index;
        fresh.pathKey = key;
        fresh.renewals = written.renewals;
        held_.push_back(std::move(fresh));
    }
    startRenewing();
    return Result::Taken;
}
