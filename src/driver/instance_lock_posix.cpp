// The instance lock on Linux: flock on a descriptor kept open for the run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

}  // namespace

InstanceLockProbe InstanceLock_Probe(const std::string& directory) {
    InstanceLockProbe probe;
    UniqueFd fd(::open(lockPath(directory).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return probe;
    }
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        probe.held = errno == EWOULDBLOCK;
    } else {
        ::flock(fd.get(), LOCK_UN);
    }
    probe.pid = readPid(fd.get());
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
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        *error = errno;
        return Result::Unavailable;
    }
    const uint64_t volume = static_cast<uint64_t>(info.st_dev);
    const uint64_t index = static_cast<uint64_t>(info.st_ino);
    for (const Held& held : held_) {
        if (held.volume == volume && held.index == index) {
            return Result::Taken;
        }
    }
    UniqueFd fd(::open(lockPath(directory).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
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
    // The PID is for the operator and the status command; the lock itself
    // does not depend on it, so a failed write leaves the lock held.
    const std::string pid = std::to_string(static_cast<long>(getpid())) + std::string(kLineEnd);
    if (::ftruncate(fd.get(), 0) == 0) {
        (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    }
    held_.push_back({fd.release(), volume, index});
    return Result::Taken;
}
