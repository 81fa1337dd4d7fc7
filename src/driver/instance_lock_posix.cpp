// The instance lock on Linux: flock on a descriptor kept open for the run.
//
// The descriptor is not that of the directory's own "quelmarin.lock": a file
// held open inside the input directory would pin that directory, so that its
// deletion would no longer reach the directory watch and the client would
// watch a dead directory. The lock is held on a file of /dev/shm named after
// the directory's real path instead; the directory's "quelmarin.lock" is
// written with the holder's PID for the operator, as the lock file there
// holds it on Windows.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "driver/instance_lock.h"
#include "file/file.h"
#include "file/unique_fd_posix.h"

namespace {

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

std::string lockPath(const std::string& directory) {
    return FILE_JoinPath({directory, kInstanceLockName});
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

std::string heldLockPath(uint64_t key) {
    char name[64];
    snprintf(name, sizeof name, "/dev/shm/quelmarin-%016llx.lock",
             static_cast<unsigned long long>(key));
    return name;
}

// Replaces the content of `fd` with this process's PID.
void writePid(int fd) {
    const std::string pid = std::to_string(static_cast<long>(getpid())) + std::string(kLineEnd);
    if (::ftruncate(fd, 0) == 0) {
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    }
}

// Writes this process's PID into the directory's "quelmarin.lock" (only
// when the file is not there yet, with O_EXCL among `flags`).
void writeNamedPid(const std::string& directory, int flags) {
    UniqueFd named(
        ::open(lockPath(directory).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
    if (named.get() >= 0) {
        writePid(named.get());
    }
}

}  // namespace

InstanceLockProbe InstanceLock_Probe(const std::string& directory) {
    InstanceLockProbe probe;
    UniqueFd named(::open(lockPath(directory).c_str(), O_RDONLY | O_CLOEXEC));
    if (named.get() >= 0) {
        probe.pid = readPid(named.get());
    }
    const std::string real = realDirectory(directory);
    if (real.empty()) {
        return probe;
    }
    UniqueFd fd(::open(heldLockPath(pathKey(real)).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return probe;
    }
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        probe.held = errno == EWOULDBLOCK;
        if (probe.held) {
            probe.pid = readPid(fd.get());
        }
    } else {
        ::flock(fd.get(), LOCK_UN);
    }
    return probe;
}

InstanceLock::~InstanceLock() {
    Release();
}

void InstanceLock::Release() {
    for (const Held& held : held_) {
        ::close(static_cast<int>(held.handle));
    }
    held_.clear();
}

InstanceLock::Result InstanceLock::Take(const std::string& directory, long* holderPid, int* error) {
    *holderPid = 0;
    *error = 0;
    const std::string real = realDirectory(directory);
    if (real.empty()) {
        *error = errno;
        return Result::Unavailable;
    }
    const uint64_t key = pathKey(real);
    for (const Held& held : held_) {
        if (held.volume == key) {
            // The lock is kept by the path, through a deletion of the
            // directory and its making again; the file naming the holder is
            // not, and is written again.
            writeNamedPid(directory, O_EXCL);
            return Result::Taken;
        }
    }
    UniqueFd fd(::open(heldLockPath(key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        *error = errno;
        return Result::Unavailable;
    }
    for (int tries = 1;; ++tries) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            *error = errno;
            return Result::Unavailable;
        }
        if (tries == kLockTries) {
            *holderPid = readPid(fd.get());
            return Result::HeldElsewhere;
        }
        std::this_thread::sleep_for(kLockRetryPause);
    }
    // The PIDs are for the operator and the status command; the lock itself
    // does not depend on them, so a failed write leaves the lock held.
    writePid(fd.get());
    writeNamedPid(directory, 0);
    held_.push_back({fd.release(), key, 0});
    return Result::Taken;
}
