// Request file copies and moves on Windows. Copies are created with
// CREATE_NEW and moves use MoveFileExA without MOVEFILE_REPLACE_EXISTING, so
// a name taken between the probe and the creation is never overwritten: the
// search simply runs again.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "driver/request_files.h"
#include "file/file.h"
#include "file/win32_error.h"

namespace {

// Bounds the probe-and-create loops: after sixteen names lost to someone else, saving and moving
// give up with EEXIST.
constexpr int kCreateAttempts = 16;

// Owns one file handle and closes it on every return path; copying is deleted because two owners
// would close the same handle twice.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Closes now and reports the outcome.
    bool Close() {
        // The member is cleared first so that the destructor does not close the handle a second
        // time, even when CloseHandle fails.
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_;
};

// Takes the error as an argument so that callers can read GetLastError before any clean-up call
// replaces it.
std::string failWith(DWORD error) {
    errno = FILE_ErrnoFromWin32(error);
    return "";
}

// WriteFile may take fewer bytes than offered, so the loop advances by what was written. Pieces
// are at most 1 MiB, which keeps the length within a DWORD: 2.5 MiB goes out as two full pieces
// and a half one. A write of zero bytes counts as failure, or the loop would never end.
bool writeAll(HANDLE to, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
        DWORD put = 0;
        if (!WriteFile(to, bytes.data() + done, chunk, &put, nullptr) || put == 0) {
            return false;
        }
        done += put;
    }
    return true;
}

}  // namespace

bool Quelmarin_IsPlainFileName(std::string_view name) {
    // A drive letter or a backslash would lead out of the directory too.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string_view::npos;
}

bool Quelmarin_PathTaken(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each attempt searches for a free name again, because CREATE_NEW fails when another program took
// the name in between; other errors end the search at once.
std::string Quelmarin_SaveUnique(std::string_view bytes, const std::string& directory,
                                 const std::string& name) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, Quelmarin_FreeName(directory, name)});
        Handle to(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!to.valid()) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;  // taken since the probe
            }
            return failWith(error);
        }
        if (!writeAll(to.get(), bytes) || !FlushFileBuffers(to.get()) || !to.Close()) {
            // The order matters: the error is read before later calls can change it, and the
            // handle is closed before the delete, since the file was opened without sharing and
            // could not be deleted while open.
            DWORD error = GetLastError();
            to.Close();
            DeleteFileA(path.c_str());
            return failWith(error);
        }
        return path;
    }
    errno = EEXIST;
    return "";
}

// Returns 0 with the whole content, which is empty for an empty file, or -1 with errno set and
// `bytes` empty, so no caller sees a partial read.
int Quelmarin_ReadWholeFile(const std::string& path, std::string& bytes, size_t limit) {
    bytes.clear();
    // Shared with writers and deleters: the client never keeps the pharmacy
    // application from its own file.
    Handle from(CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!from.valid()) {
        failWith(GetLastError());
        return -1;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            failWith(GetLastError());
            bytes.clear();
            return -1;
        }
        if (got == 0) {
            return 0;
        }
        // Checked before appending, so `bytes` never grows past the limit. A file of exactly
        // `limit` bytes is accepted: with a limit of 100000, reads of 65536 and 34464 pass, and
        // one more byte gives EFBIG.
        if (bytes.size() + got > limit) {
            bytes.clear();
            errno = EFBIG;
            return -1;
        }
        bytes.append(buffer.data(), got);
    }
}

std::string Quelmarin_MoveUnique(const std::string& source, const std::string& directory,
                                 const std::string& name) {
    if (!CreateDirectoryA(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return failWith(GetLastError());
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, Quelmarin_FreeName(directory, name)});
        // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a
        // copy and a delete; write-through makes the call wait until the move is on disk.
        if (MoveFileExA(source.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
            return path;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return failWith(error);
        }
    }
    errno = EEXIST;
    return "";
}
