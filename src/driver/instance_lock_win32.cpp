// The instance lock on Windows: the lock file kept open for writing with
// read sharing only, and the lease record beside it. A second client asking for write access fails
// with a sharing violation; a reader that allows writing reads the PID. A file server enforces the
// sharing for every machine using the share; the lease record beside it is for clients whose share
// does not. A directory cannot be deleted while its lock file is open, so no lock is ever lost.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "driver/instance_lock.h"
#include "driver/lease.h"
#include "driver/lease_file.h"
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

std::string leasePath(const std::string& directory) {
    return FILE_JoinPath({directory, kInstanceLeaseName});
}

}  // namespace

std::optional<std::string> LeaseFile_Read(const std::string& directory) {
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
    if (!ok) {
        return std::nullopt;
    }
    return std::string(text, read);
}

std::string LeaseFile_Write(const std::string& directory, const std::string& text) {
    const std::string path = leasePath(directory);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "cannot write " + path + ": error " + std::to_string(GetLastError());
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    const DWORD error = GetLastError();
    if (ok) {
        SetEndOfFile(file);
    }
    CloseHandle(file);
    return ok ? "" : "cannot write " + path + ": error " + std::to_string(error);
}

// The GUID Windows gives each installation; a machine copied without
// generalising keeps it, and Lease_MachineId then keeps one of its own.
std::string Lease_SystemMachineId() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return "";
    }
    char value[128] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    const bool ok = RegQueryValueExA(key, "MachineGuid", nullptr, &type,
                                     reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(key);
    return ok ? std::string(value) : std::string();
}

// No PID namespaces: a PID names one process of the machine.
std::string Lease_PidNamespace() {
    return "";
}

std::string Lease_HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// Windows has no boot id; the machine GUID names the machine.
std::string Lease_BootId() {
    return "";
}

InstanceLockProbe InstanceLock_Probe(const std::string& directory, std::chrono::milliseconds watch,
                                     const LeaseTiming& timing) {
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
    LeaseFile_Probe(directory, watch, timing, probe);
    return probe;
}

InstanceLock::~InstanceLock() {
    Release();
}

bool InstanceLock::inPlace(const Held& held) const {
    uint64_t volume = 0;
    uint64_t index = 0;
    return directoryIdentity(held.directory, &volume, &index) && volume == held.volume &&
           index == held.index;
}

void InstanceLock::Release() {
    stopRenewing();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Held& held : held_) {
        // Only a lease still ours is released: one another client took is
        // left to it.
        if (inPlace(held) && verifyLease(held)) {
            writeOwnLease(held, true);
        }
        CloseHandle(reinterpret_cast<HANDLE>(held.handle));
    }
    held_.clear();
}

// The lock file held open keeps its directory; but another directory can
// come to the path (a share mapped over it).
bool InstanceLock::CheckLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Held& held : held_) {
        uint64_t volume = 0;
        uint64_t index = 0;
        if (directoryIdentity(held.directory, &volume, &index) &&
            (volume != held.volume || index != held.index)) {
            return true;
        }
    }
    return false;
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
    const std::string identity = std::to_string(volume) + ":" + std::to_string(index);
    std::lock_guard<std::mutex> guard(mutex_);
    ensureHolder();
    for (Held& held : held_) {
        if (held.volume == volume && held.index == index) {
            if (!held.leaseLost) {
                return Result::Taken;
            }
            // Held here all along, but its lease was taken: the file is
            // kept open, and the lease decides when it comes back.
            const Result result = judgeLease(directory, identity, holderPid, true);
            if (result != Result::Taken) {
                return result;
            }
            if (const std::string problem = writeOwnLease(held); !problem.empty()) {
                *error = EIO;
                detail_ = problem;
                return Result::Unavailable;
            }
            held.leaseLost = false;
            held.lossReported = false;
            return result;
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
    if (const Result result = judgeLease(directory, identity, holderPid); result != Result::Taken) {
        CloseHandle(file);
        return result;
    }
    // Not taken without a lease the clients of other machines can see.
    Held written;
    written.directory = directory;
    if (const std::string problem = writeOwnLease(written); !problem.empty()) {
        CloseHandle(file);
        *error = EIO;
        detail_ = problem;
        return Result::Unavailable;
    }
    // The PID is for the operator and the status command; the lock itself
    // does not depend on it, so a failed write leaves the lock held.
    const std::string pid =
        std::to_string(static_cast<long>(GetCurrentProcessId())) + std::string(kLineEnd);
    DWORD pidWritten = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        SetEndOfFile(file)) {
        WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &pidWritten, nullptr);
    }
    // Another directory now at the path of one held (a share mapped over
    // it): the old one's lock gives way to this one's.
    for (auto held = held_.begin(); held != held_.end(); ++held) {
        if (held->directory == directory) {
            CloseHandle(reinterpret_cast<HANDLE>(held->handle));
            held_.erase(held);
            break;
        }
    }
    Held held;
    held.directory = directory;
    held.handle = reinterpret_cast<intptr_t>(file);
    held.volume = volume;
    held.index = index;
    held.renewals = written.renewals;
    held_.push_back(std::move(held));
    startRenewing();
    return Result::Taken;
}
