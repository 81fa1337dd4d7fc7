// Named lock on POSIX: a robust, process-shared pthread mutex in a small
// shared-memory segment named after the lock ("/trxsock.mutex" under
// /dev/shm).
//
// Layout of the segment: a magic word that tells the mutex is initialised,
// then the mutex. The segment outlives the processes that use it, like the
// lock file it replaces would; the robust mutex makes that harmless, because
// the kernel hands a lock whose holder died to the next waiter (EOWNERDEAD).
//
// Initialisation race: two processes may create the segment at once. Whoever
// first holds an flock on the segment and finds no magic word initialises the
// mutex; flock is released by the kernel if that process dies half-way, so a
// later process finishes the work instead of waiting for good.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "socket/named_mutex.h"

struct NamedMutex::Shared {
    std::atomic<uint32_t> magic;
    pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t kMagic = 0x51544d58;  // "QTMX"
// Initialisation takes microseconds; this only bounds a stopped initialiser.
constexpr auto kInitWait = std::chrono::milliseconds(1000);

std::string shmName(const char* name) {
    return std::string("/") + name;
}

// Maps `size` bytes of the segment behind `fd`, growing it first when `grow`
// is set.
void* mapSegment(int fd, size_t size, bool grow) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return nullptr;
    }
    if (static_cast<size_t>(info.st_size) < size) {
        if (!grow) {
            errno = ENOENT;  // created but not yet sized: not ready for use
            return nullptr;
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            return nullptr;
        }
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

bool lockFileBounded(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kInitWait;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool initialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

}  // namespace

bool NamedMutex::Create(const char* name) {
    int fd = shm_open(shmName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    auto* shared = static_cast<Shared*>(mapSegment(fd, sizeof(Shared), true));
    bool ok = shared != nullptr;
    if (ok && shared->magic.load() != kMagic) {
        ok = lockFileBounded(fd);
        if (ok) {
            if (shared->magic.load() != kMagic) {
                ok = initialiseMutex(&shared->mutex);
                if (ok) {
                    shared->magic.store(kMagic);
                }
            }
            flock(fd, LOCK_UN);
        }
    }
    int savedErrno = errno;
    if (shared != nullptr) {
        munmap(shared, sizeof(Shared));
    }
    close(fd);
    errno = savedErrno;
    return ok;
}

NamedMutex::NamedMutex(const char* name) {
    int fd = shm_open(shmName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    auto* shared = static_cast<Shared*>(mapSegment(fd, sizeof(Shared), false));
    close(fd);
    if (shared == nullptr) {
        return;
    }
    if (shared->magic.load() != kMagic) {
        munmap(shared, sizeof(Shared));
        errno = ENOENT;
        return;
    }
    shared_ = shared;
}

NamedMutex::~NamedMutex() {
    Unlock();
    if (shared_ != nullptr) {
        munmap(shared_, sizeof(Shared));
    }
}

NamedMutex::Wait NamedMutex::Lock(std::chrono::milliseconds timeout) {
    if (shared_ == nullptr || held_) {
        return Wait::Failed;
    }
    // Measured on the monotonic clock, so a change of the wall clock neither
    // shortens nor stretches the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long total = deadline.tv_nsec + std::max<long long>(timeout.count(), 0) * 1000000LL;
    deadline.tv_sec += static_cast<time_t>(total / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(total % 1000000000LL);

    int rc = pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &deadline);
    switch (rc) {
        case 0:
            held_ = true;
            return Wait::Acquired;
        case EOWNERDEAD:
            // The lock guards nothing in shared memory, so there is no state
            // to repair: mark it consistent and carry on as its new holder.
            if (pthread_mutex_consistent(&shared_->mutex) != 0) {
                pthread_mutex_unlock(&shared_->mutex);
                return Wait::Failed;
            }
            held_ = true;
            return Wait::AcquiredAbandoned;
        case ETIMEDOUT:
            return Wait::TimedOut;
        default:
            return Wait::Failed;
    }
}

void NamedMutex::Unlock() {
    if (held_) {
        pthread_mutex_unlock(&shared_->mutex);
        held_ = false;
    }
}

void NamedMutex::Remove(const char* name) {
    shm_unlink(shmName(name).c_str());
}
