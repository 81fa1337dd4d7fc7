// Windows error codes as the errno values the portable callers look at
// (they decide from errno on every platform). The Windows error itself is
// kept in _doserrno, where the C runtime keeps it for its own calls, so that
// FILE_ErrorText can word a sharing violation apart from a refused right.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>

inline int FILE_ErrnoFromWin32(DWORD error) {
    _doserrno = error;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EIO;
    }
}

// A rename over `target` refused with "access denied": Windows answers so
// both for a target another program holds open without sharing it and for a
// right the account lacks. Opening the target for deletion, sharing
// everything, tells the two apart: the held file refuses it with a sharing
// violation, which is then the error to report.
inline DWORD FILE_ReplaceError(DWORD error, const char* target) {
    if (error != ERROR_ACCESS_DENIED) {
        return error;
    }
    HANDLE probe =
        CreateFileA(target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return error;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : error;
}
#endif
