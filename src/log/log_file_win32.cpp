// The log file on Windows: opened with CreateFileA so that it can be shared
// for renaming and deleting, then handed to the C runtime as a stream. A file
// is known by its volume serial number and file index, which stay with it
// through a rename.
#define WIN32_LEAN_AND_MEAN
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>

#include "log/log_file.h"

namespace {

struct FileIdentity {
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
};

bool identify(HANDLE handle, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The Windows error behind the last failure of this thread, for its words.
thread_local DWORD lastFailure = ERROR_SUCCESS;

// The errno the log's callers word their message from.
int errnoFrom(DWORD error) {
    lastFailure = error;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EACCES;
    }
}

// Whether the opening that just failed with "access denied" met a deleted
// file: one stays, "delete pending", until its last handle is closed (ours
// among them), and refuses every opening meanwhile. Only the NT status
// tells it from a file the account may not open.
bool deletePending() {
    constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);
    using GetStatus = LONG(WINAPI*)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto get = ntdll == nullptr ? nullptr
                                : reinterpret_cast<GetStatus>(reinterpret_cast<void*>(
                                      GetProcAddress(ntdll, "RtlGetLastNtStatus")));
    return get != nullptr && get() == kStatusDeletePending;
}

}  // namespace

bool LOG_FileDeletePending(const std::string& path) {
    HANDLE named = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named != INVALID_HANDLE_VALUE) {
        CloseHandle(named);
        return false;
    }
    return GetLastError() == ERROR_ACCESS_DENIED && deletePending();
}

FILE* LOG_OpenFile(const std::string& path) {
    HANDLE handle = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoFrom(GetLastError());
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "ab");
    if (stream == nullptr) {
        _close(fd);  // closes the handle too
    }
    return stream;
}

std::string LOG_FileName(const std::string& path) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        return path;
    }
    return std::string(full, length);
}

bool LOG_FileMoved(FILE* stream, const std::string& path) {
    FileIdentity open;
    HANDLE openHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (openHandle == INVALID_HANDLE_VALUE || !identify(openHandle, open)) {
        return false;  // cannot tell: keep writing where the lines go now
    }
    HANDLE named = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return true;
        }
        return error == ERROR_ACCESS_DENIED && deletePending();
    }
    FileIdentity current;
    const bool known = identify(named, current);
    CloseHandle(named);
    return known && (current.volume != open.volume || current.indexHigh != open.indexHigh ||
                     current.indexLow != open.indexLow);
}

uint64_t LOG_FileSize(FILE* stream) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    LARGE_INTEGER size;
    if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
        return 0;
    }
    return static_cast<uint64_t>(size.QuadPart);
}

// No retries while held: the log's lock is taken meanwhile, and a rotation
// that fails is simply tried again later.
int LOG_RenameFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 0;
    }
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
        // Also the answer when another program holds the file replaced: one
        // held without sharing refuses an opening for deletion, sharing
        // everything, with a sharing violation.
        HANDLE probe = CreateFileA(to.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            error = ERROR_SHARING_VIOLATION;
        }
    }
    errno = errnoFrom(error);
    return -1;
}

const char* LOG_FileErrorText(int error) {
    const bool held = lastFailure == ERROR_SHARING_VIOLATION || lastFailure == ERROR_LOCK_VIOLATION;
    return error == EACCES && held ? "en uso por otro programa" : strerror(error);
}
