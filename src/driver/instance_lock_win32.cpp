// The instance lock on Windows: the lock file kept open for writing with
// read sharing only. A second client asking for write access fails with a
// sharing violation; a reader that allows writing reads the PID. A file
// server enforces the sharing for every machine using the share; the lease
// record beside it is for clients whose share does not. A directory cannot
// be deleted while its lock file is open, so no lock is ever lost.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "driver/instance_lock.h"
#include "driver/lease.h"
#include "file/file.h"
#include "file/win32_error.h"

namespace {

// A reader probing the lock keeps others from writing for a moment; a start
// that falls into that moment tries again rather than taking the reader for
// a client.
constexpr int kLockTries = 10;
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);

std::string lockPath(const std::string& directory) {
    return FILE_JoinPath({directory, kInstanceLockName});
}

long readPid(HANDLE file) {
    char text[32] = {};
    DWORD read = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(file, text, sizeof text - 1, &read, nullptr)) {
        return 0;
    }
    text[read] = '\0';
    long pid = strtol(text, nullptr, 10);
    return pid > 0 ? pid : 0;
}

// The PID in the lock file, read beside whoever holds it.
long readPidShared(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    long pid = readPid(file);
    CloseHandle(file);
    return pid;
}

// The volume and file index of a directory.
bool directoryIdentity(const std::string& directory, uint64_t* volume, uint64_t* index) {
    HANDLE handle = CreateFileA(directory.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    *volume = info.dwVolumeSerialNumber;
    *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return ok;
}

int64_t calendarNow() {
    return static_cast<int64_t>(time(nullptr));
}

std::string leasePath(const std::string& directory) {
    return FILE_JoinPath({directory, kInstanceLeaseName});
}

std::optional<LeaseRecord> readLease(const std::string& directory) {
    HANDLE file = CreateFileA(leasePath(directory).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    char text[2 * kLeaseRecordSize];
    DWORD read = 0;
    const bool ok = ReadFile(file, text, sizeof text, &read, nullptr) != 0;
    CloseHandle(file);
    if (!ok || read == 0) {
        return std::nullopt;
    }
    return Lease_Parse(std::string_view(text, read));
}

// Rewrites the lease record in place (one write of the fixed length).
void writeLease(const std::string& directory, const LeaseRecord& record) {
    HANDLE file = CreateFileA(leasePath(directory).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string text = Lease_Format(record);
    DWORD written = 0;
    if (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size()) {
        SetEndOfFile(file);
    }
    CloseHandle(file);
}

}  // namespace

std::string Lease_HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// A host name names one machine on a Windows network; the file server's
// sharing decides between clients of one machine.
std::string Lease_BootId() {
    return "";
}

int64_t Lease_BootTime() {
    return calendarNow() - static_cast<int64_t>(GetTickCount64() / 1000);
}

InstanceLockProbe InstanceLock_Probe(const std::string& directory) {
    InstanceLockProbe probe;
    const std::string path = lockPath(directory);
    // Read access that does not allow writing fails while a client holds
    // the file open for writing.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        probe.pid = readPid(file);
        CloseHandle(file);
    } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
        probe.held = true;
        probe.pid = readPidShared(path);
        return probe;
    }
    std::optional<LeaseRecord> lease = readLease(directory);
    if (lease && Lease_HeldElsewhere(*lease, calendarNow())) {
        probe.held = true;
        probe.pid = lease->pid;
        probe.host = lease->host;
    }
    return probe;
}

InstanceLock::~InstanceLock() {
    Release();
}

void InstanceLock::Release() {
    stopRenewing();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Held& held : held_) {
        LeaseRecord record =
            Lease_Own(static_cast<long>(GetCurrentProcessId()), started_, calendarNow());
        record.released = true;
        writeLease(held.directory, record);
        CloseHandle(reinterpret_cast<HANDLE>(held.handle));
    }
    held_.clear();
}

bool InstanceLock::CheckLost() {
    return false;
}

void InstanceLock::renewLeases() {
    std::lock_guard<std::mutex> lock(mutex_);
    const LeaseRecord record =
        Lease_Own(static_cast<long>(GetCurrentProcessId()), started_, calendarNow());
    for (const Held& held : held_) {
        writeLease(held.directory, record);
    }
}

InstanceLock::Result InstanceLock::Take(const std::string& directory, long* holderPid, int* error) {
    *holderPid = 0;
    *error = 0;
    detail_.clear();
    uint64_t volume = 0;
    uint64_t index = 0;
    if (!directoryIdentity(directory, &volume, &index)) {
        *error = FILE_ErrnoFromWin32(GetLastError());
        detail_ = strerror(*error);
        return Result::Unavailable;
    }
    const int64_t now = calendarNow();
    std::lock_guard<std::mutex> guard(mutex_);
    if (started_ == 0) {
        started_ = now;
    }
    for (const Held& held : held_) {
        if (held.volume == volume && held.index == index) {
            return Result::Taken;
        }
    }
    const std::string path = lockPath(directory);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 1;; ++tries) {
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD failure = GetLastError();
        if (failure != ERROR_SHARING_VIOLATION) {
            *error = FILE_ErrnoFromWin32(failure);
            detail_ = "cannot open " + path + ": " + strerror(*error);
            return Result::Unavailable;
        }
        if (tries == kLockTries) {
            *holderPid = readPidShared(path);
            detail_ = "PID " + std::to_string(*holderPid);
            return Result::HeldElsewhere;
        }
        std::this_thread::sleep_for(kLockRetryPause);
    }
    // A client of another machine whose share does not enforce the sharing
    // is known by its lease.
    if (std::optional<LeaseRecord> lease = readLease(directory);
        lease && Lease_HeldElsewhere(*lease, now)) {
        CloseHandle(file);
        *holderPid = lease->pid;
        detail_ = Lease_Describe(*lease, now);
        return Result::HeldElsewhere;
    }
    // The PID is for the operator and the status command; the lock itself
    // does not depend on it, so a failed write leaves the lock held.
    const std::string pid =
        std::to_string(static_cast<long>(GetCurrentProcessId())) + std::string(kLineEnd);
    DWORD written = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        SetEndOfFile(file)) {
        WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    }
    writeLease(directory, Lease_Own(static_cast<long>(GetCurrentProcessId()), started_, now));
    Held held;
    held.directory = directory;
    held.handle = reinterpret_cast<intptr_t>(file);
    held.volume = volume;
    held.index = index;
    held_.push_back(std::move(held));
    startRenewing();
    return Result::Taken;
}
