// Durable writes on Windows: FlushFileBuffers stands for fsync, and
// MoveFileExA with MOVEFILE_WRITE_THROUGH replaces the target only once the
// rename itself is on disk. Errors are handed back as errno values, as the
// callers word their log lines from errno on every platform.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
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

// Replaces the target in one step. A reader that opened the old file with
// FILE_SHARE_DELETE keeps its handle to the old content; one that opened it
// without (share mode 0, as most programs read a file) makes the replace
// fail with a sharing violation until it lets go.
bool replace(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

int FILE_WriteWhole(const std::string& path, std::string_view data) {
    static std::atomic<unsigned> counter{0};
    // A name of our own beside the target: same volume, so the move is a rename.
    std::string temporary = path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." +
                            std::to_string(counter.fetch_add(1));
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
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileA(temporary.c_str());
        return failWith(error);
    }
    return 0;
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
    if (!writeAll(file.get(), data) || !FlushFileBuffers(file.get())) {
        return failWith(GetLastError());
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
    return FILE_RetryWhileHeld([&] { return replace(from, to); }) ? 0 : failWith(GetLastError());
}

int FILE_SyncDirectory(const std::string&) {
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
    return 0;
}
