// Durable writes on Windows: FlushFileBuffers stands for fsync. A rename is
// not made durable by MOVEFILE_WRITE_THROUGH (it only applies to a move done
// as a copy and a delete): the directory is flushed after it, through a
// handle opened with FILE_FLAG_BACKUP_SEMANTICS, as it is after a file is
// created by appending. Errors are handed back as errno values, as the
// callers word their log lines from errno on every platform.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <string>

#include "file/durable.h"
#include "file/unique_handle_win32.h"
#include "file/win32_error.h"
#include "file/win32_retry.h"

namespace {

int failWith(DWORD error) {
    errno = FILE_ErrnoFromWin32(error);
    return -1;
}

bool writeAll(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        return ".";
    }
    if (separator == 0 || (separator == 2 && path[1] == ':')) {
        return path.substr(0, separator + 1);  // the root: "\\" or "C:\\"
    }
    return path.substr(0, separator);
}

// Replaces the target in one step. A reader that opened the old file with
// FILE_SHARE_DELETE keeps its handle to the old content; one that opened it
// without (share mode 0, as most programs read a file) makes the replace
// fail with a sharing violation until it lets go.
bool replace(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

long FILE_ProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

bool FILE_ProcessRunning(long pid) {
    if (pid <= 0) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // Denied means it exists; anything else, that there is no such process.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

int FILE_WriteWhole(const std::string& path, std::string_view data) {
    const std::string temporary = FILE_TemporaryName(path);
    UniqueHandle file(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return failWith(GetLastError());
    }
    bool ok = writeAll(file.get(), data) && FlushFileBuffers(file.get());
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!file.Close() && ok) {
        ok = false;
        error = GetLastError();
    }
    if (ok && !FILE_RetryWhileHeld([&] { return replace(temporary, path); })) {
        ok = false;
        error = FILE_ReplaceError(GetLastError(), path.c_str());
    }
    if (!ok) {
        DeleteFileA(temporary.c_str());
        return failWith(error);
    }
    // Best effort: the file's own data is on disk already.
    FILE_SyncDirectory(directoryOf(path));
    return 0;
}

int FILE_WriteWholeNameLater(const std::string& path, std::string_view data) {
    // No sync of one file carries another directory's entries on Windows.
    return FILE_WriteWhole(path, data);
}

int FILE_AppendDurable(const std::string& path, std::string_view data) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
    // as O_APPEND does.
    UniqueHandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return failWith(GetLastError());
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (!writeAll(file.get(), data) || !FlushFileBuffers(file.get())) {
        return failWith(GetLastError());
    }
    if (created) {
        FILE_SyncDirectory(directoryOf(path));
    }
    return 0;
}

int FILE_ReplaceKeepingMode(const std::string& path, std::string_view data) {
    // The replacing file takes the directory's inherited access rights, as
    // the file it replaces had them.
    return FILE_WriteWhole(path, data);
}

int FILE_ReplaceFile(const std::string& from, const std::string& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails
    // (ERROR_NOT_SAME_DEVICE, EXDEV) instead of copying half a file.
    if (!FILE_RetryWhileHeld([&] { return replace(from, to); })) {
        return failWith(FILE_ReplaceError(GetLastError(), to.c_str()));
    }
    const std::string target = directoryOf(to);
    const std::string source = directoryOf(from);
    FILE_SyncDirectory(target);
    if (source != target) {
        FILE_SyncDirectory(source);
    }
    return 0;
}

int FILE_TakeDirectoryGroup(const std::string&, const std::string&) {
    return 0;
}

int FILE_RemoveDurable(const std::string& path) {
    if (!DeleteFileA(path.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            errno = FILE_ErrnoFromWin32(error);
            return -1;
        }
    }
    return FILE_SyncDirectory(directoryOf(path));
}

int FILE_SyncDirectory(const std::string& directory) {
    UniqueHandle handle(CreateFileA(directory.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid() || !FlushFileBuffers(handle.get())) {
        return failWith(GetLastError());
    }
    return 0;
}

bool FILE_DirectoryFull(const std::string& directory) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExA(directory.c_str(), &available, nullptr, nullptr)) {
        return false;
    }
    return available.QuadPart == 0;
}
