// Named lock on Windows: the kernel's named mutex itself. Windows hands a
// mutex whose owner died to the next waiter as abandoned, and ownership
// belongs to a thread, exactly the behaviour the lock promises.
//
// A named mutex lives as long as some handle to it is open, so the handle
// that Create opens is kept for the life of the process (or until Remove).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "socket/named_mutex.h"

struct NamedMutex::Shared {
    HANDLE handle;
};

namespace {

std::mutex createdGuard;
std::map<std::string, HANDLE>& created() {
    static std::map<std::string, HANDLE> handles;
    return handles;
}

}  // namespace

bool NamedMutex::Create(const char* name) {
    std::lock_guard<std::mutex> lock(createdGuard);
    if (created().count(name) != 0) {
        return true;
    }
    HANDLE handle = CreateMutexA(nullptr, FALSE, name);  // no initial owner
    if (handle == nullptr) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EINVAL;
        return false;
    }
    created()[name] = handle;
    return true;
}

NamedMutex::NamedMutex(const char* name) {
    // Waiting needs SYNCHRONIZE; releasing needs MUTEX_MODIFY_STATE too,
    // without which ReleaseMutex fails and the lock stays held.
    HANDLE handle = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (handle != nullptr) {
        shared_ = new Shared{handle};
    }
}

NamedMutex::~NamedMutex() {
    Unlock();
    if (shared_ != nullptr) {
        CloseHandle(shared_->handle);
        delete shared_;
    }
}

NamedMutex::Wait NamedMutex::Lock(std::chrono::milliseconds timeout) {
    if (shared_ == nullptr) {
        return Wait::Failed;
    }
    const DWORD ms = timeout.count() < 0 ? 0 : static_cast<DWORD>(timeout.count());
    switch (WaitForSingleObject(shared_->handle, ms)) {
        case WAIT_OBJECT_0:
            held_ = true;
            return Wait::Acquired;
        case WAIT_ABANDONED:
            held_ = true;
            return Wait::AcquiredAbandoned;
        case WAIT_TIMEOUT:
            return Wait::TimedOut;
        default:
            return Wait::Failed;
    }
}

void NamedMutex::Unlock() {
    if (shared_ != nullptr && held_) {
        ReleaseMutex(shared_->handle);
        held_ = false;
    }
}

void NamedMutex::Remove(const char* name) {
    std::lock_guard<std::mutex> lock(createdGuard);
    auto found = created().find(name);
    if (found != created().end()) {
        CloseHandle(found->second);
        created().erase(found);
    }
}
