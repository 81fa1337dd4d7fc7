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

#include "file/file.h"
#include "file/unique_files.h"
#include "file/unique_handle_win32.h"
#include "file/win32_error.h"
#include "file/win32_retry.h"

namespace {

constexpr int kCreateAttempts = 16;

// Sets errno and hands back the empty path, so a caller can report a failure in one return
// statement. The argument must be read from GetLastError before another call changes it.
std::string failWith(DWORD error) {
    errno = FILE_ErrnoFromWin32(error);
    return "";
}

bool writeAll(HANDLE to, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        // At most 1 MiB (1 << 20 bytes) goes into one call, which also keeps the count within a
        // DWORD when the content is larger than 4 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
        DWORD put = 0;
        // A write that succeeds but takes nothing counts as a failure, since done would stand
        // still and the loop would not end.
        if (!WriteFile(to, bytes.data() + done, chunk, &put, nullptr) || put == 0) {
            return false;
        }
        done += put;
    }
    return true;
}

bool copyContent(HANDLE from, HANDLE to) {
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return false;
        }
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) {
            return true;
        }
        if (!writeAll(to, std::string_view(buffer.data(), got))) {
            return false;
        }
    }
}

// Creates a file under a free name in `directory`, filled by `fill` (given
// the new file's handle) and, when `flush`, flushed. The path, or "" with
// errno set (no partial file is left).
template <typename Fill>
std::string createUnique(const std::string& directory, const std::string& name, bool flush,
                         Fill fill) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, FILE_FreeName(directory, name)});
        // Share mode 0 keeps other programs from opening the file until it is complete and closed.
        // CREATE_NEW fails on a taken name instead of opening what is there.
        UniqueHandle to(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!to.valid()) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;  // taken since the probe
            }
            return failWith(error);
        }
        if (!fill(to.get()) || (flush && !FlushFileBuffers(to.get())) || !to.Close()) {
            // Read first, because the close and the deletion below can replace the last error.
            DWORD error = GetLastError();
            // The file was opened without sharing, so it cannot be deleted while this handle is
            // open. If the failed step was the close itself, the handle is already reset and this
            // does nothing.
            to.Close();
            DeleteFileA(path.c_str());
            return failWith(error);
        }
        return path;
    }
    errno = EEXIST;
    return "";
}

}  // namespace

bool FILE_IsPlainName(std::string_view name) {
    // A drive letter or a backslash would lead out of the directory too.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string_view::npos;
}

bool FILE_PathTaken(const std::string& path) {
    // Directories have attributes as well and count as taken. A failed query reads as free, and
    // the creation that follows then reports its own error.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string FILE_CopyUnique(const std::string& source, const std::string& directory,
                            const std::string& name, bool flush) {
    // Other programs may go on reading and writing the source during the copy, but without
    // FILE_SHARE_DELETE they cannot delete or rename it until the handle closes.
    UniqueHandle from(CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!from.valid()) {
        return failWith(GetLastError());
    }
    return createUnique(directory, name, flush,
                        [&](HANDLE to) { return copyContent(from.get(), to); });
}

std::string FILE_SaveUnique(std::string_view bytes, const std::string& directory,
                            const std::string& name, bool flush) {
    return createUnique(directory, name, flush, [&](HANDLE to) { return writeAll(to, bytes); });
}

std::string FILE_MoveUnique(const std::string& source, const std::string& directory,
                            const std::string& name) {
    if (!CreateDirectoryA(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return failWith(GetLastError());
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, FILE_FreeName(directory, name)});
        // Two kinds of retry meet here. A held file is tried again under the same path after a
        // pause; a taken name is not a held error, so it leaves at once and the outer loop
        // searches for a new one.
        if (FILE_RetryWhileHeld([&] {
                return MoveFileExA(source.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
            })) {
            return path;
        }
        DWORD error = GetLastError();
        // The move does not allow copying, so a directory on another volume fails here and reaches
        // the caller as EXDEV.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return failWith(error);
        }
    }
    errno = EEXIST;
    return "";
}

int FILE_RenameNoReplace(const std::string& from, const std::string& to) {
    // One attempt without the back-off, so a file held for a moment fails at once with EACCES.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    errno = FILE_ErrnoFromWin32(GetLastError());
    return -1;
}

int FILE_Delete(const std::string& path) {
    if (FILE_RetryWhileHeld([&] { return DeleteFileA(path.c_str()) != 0; })) {
        return 0;
    }
    // Called for its effect on errno; the empty string it returns is not needed.
    failWith(GetLastError());
    return -1;
}

namespace {}  // namespace

bool FILE_AnsiName(const wchar_t* name, std::string& ansi) {
    BOOL usedDefault = FALSE;
    // The first call measures and checks. Without WC_NO_BEST_FIT_CHARS a character missing from
    // the code page could silently become a similar one, and the result would name a different
    // file; with it, usedDefault reports the loss.
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, nullptr, 0, nullptr,
                                   &usedDefault);
    if (size <= 0 || usedDefault) {
        return false;
    }
    ansi.assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, ansi.data(), size, nullptr,
                        nullptr);
    // The -1 length makes the size count the terminating null, which the string must not keep:
    // "a.xml" measures 6 and is cut to 5.
    ansi.resize(static_cast<size_t>(size - 1));
    return true;
}

bool FILE_WideName(const std::string& ansi, std::wstring& wide) {
    // Measures first, terminator included, then converts into a string of that size and drops the
    // terminator, as FILE_AnsiName does.
    int size = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
    if (size <= 0) {
        return false;
    }
    wide.assign(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide.data(), size);
    wide.resize(static_cast<size_t>(size - 1));
    return true;
}

std::string FILE_Utf8Name(const std::wstring& wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // Even an empty name measures 1 for its terminator, so zero means that the conversion failed.
    if (size <= 0) {
        return "";
    }
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(size - 1));
    return utf8;
}

std::string FILE_Identity(const std::string& path) {
    // No access asked for: a file held without sharing still tells its
    // number.
    UniqueHandle file(CreateFileA(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
        return "";
    }
    char text[128];
    // Each 64-bit value is written as its high and low halves. A file of 5 GiB has the size part
    // 1.1073741824, that is 4294967296 + 1073741824 bytes.
    snprintf(text, sizeof text, "%lu:%lu.%lu:%lu.%lu:%lu.%lu", info.dwVolumeSerialNumber,
             info.nFileIndexHigh, info.nFileIndexLow, info.nFileSizeHigh, info.nFileSizeLow,
             info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    return text;
}

bool FILE_SyncCarriesDirectoryChanges(const std::string&, const std::string&) {
    // Flushing a file on NTFS does not promise to carry another
    // directory's changes: every directory is flushed itself.
    return false;
}
