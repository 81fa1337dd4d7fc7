// The journal file on Windows: writes at the end, FlushFileBuffers,
// SetEndOfFile. Errors are handed back as errno values, as elsewhere.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>

#include "file/journal.h"
#include "file/win32_error.h"

namespace {

// The class stores the handle as an integer, so its header needs no Windows types.
// INVALID_HANDLE_VALUE is -1, the same value as kClosed.
HANDLE asHandle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Takes the error as an argument so that callers can fetch it before a cleanup call overwrites it.
int failWith(DWORD error) {
    errno = FILE_ErrnoFromWin32(error);
    return -1;
}

}  // namespace

// The old handle is closed first: it has write access, which the new open does not share, so
// reopening the same path would otherwise fail with a sharing violation. CREATE_ALWAYS empties an
// existing file, while OPEN_ALWAYS keeps its content; both create a missing one.
int JournalFile::Open(const std::string& path, bool keep) {
    Close();
    // Others may read it (an operator, a status command) but not write it.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              keep ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failWith(GetLastError());
    }
    if (!FlushFileBuffers(file)) {
        // Saved before CloseHandle, which may change the thread's last error.
        DWORD error = GetLastError();
        CloseHandle(file);
        return failWith(error);
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

int JournalFile::Append(std::string_view data) {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    HANDLE file = asHandle(handle_);
    LARGE_INTEGER end{};
    // The handle has no append mode, so each call moves the pointer zero bytes from the end. This
    // also holds after a Truncate: the next record starts at the new end.
    if (!SetFilePointerEx(file, end, nullptr, FILE_END)) {
        return failWith(GetLastError());
    }
    while (!data.empty()) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // would be written as 1, 1 and 0.5.
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) {
            return failWith(GetLastError());
        }
        data.remove_prefix(written);
    }
    return 0;
}

int JournalFile::Sync() {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    return FlushFileBuffers(asHandle(handle_)) ? 0 : failWith(GetLastError());
}

int JournalFile::Truncate(uint64_t size) {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    HANDLE file = asHandle(handle_);
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the current file pointer, so the pointer has to move first. A `size`
    // beyond the end would lengthen the file instead.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        return failWith(GetLastError());
    }
    return 0;
}

bool JournalFile::Removed() const {
    // Opened without FILE_SHARE_DELETE: nobody removes it while it is open.
    return false;
}

void JournalFile::Close() {
    if (IsOpen()) {
        CloseHandle(asHandle(handle_));
        handle_ = kClosed;
    }
}

int FILE_SyncFile(const std::string& path) {
    // FlushFileBuffers requires a handle with write access, although nothing is written here.
    // OPEN_EXISTING makes a missing file an error instead of creating it.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failWith(GetLastError());
    }
    const bool flushed = FlushFileBuffers(file) != 0;
    // Read before CloseHandle can replace it; the value is used only when the flush failed.
    const DWORD error = GetLastError();
    CloseHandle(file);
    return flushed ? 0 : failWith(error);
}
