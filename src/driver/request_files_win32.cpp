// Request file copies and moves on Windows. Copies are created with
// CREATE_NEW and moves use MoveFileExA without MOVEFILE_REPLACE_EXISTING, so
// a name taken between the probe and the creation is never overwritten: the
// search simply runs again.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "driver/request_files.h"
#include "file/file.h"
#include "file/unique_handle_win32.h"
#include "file/win32_error.h"

namespace {

constexpr int kCreateAttempts = 16;

std::string failWith(DWORD error) {
    errno = FILE_ErrnoFromWin32(error);
    return "";
}

bool copyContent(HANDLE from, HANDLE to) {
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!WriteFile(to, buffer.data() + done, got - done, &put, nullptr) || put == 0) {
                return false;
            }
            done += put;
        }
    }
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

std::string Quelmarin_CopyUnique(const std::string& source, const std::string& directory,
                                 const std::string& name, bool flush) {
    UniqueHandle from(CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!from.valid()) {
        return failWith(GetLastError());
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, Quelmarin_FreeName(directory, name)});
        UniqueHandle to(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!to.valid()) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;  // taken since the probe
            }
            return failWith(error);
        }
        if (!copyContent(from.get(), to.get()) || (flush && !FlushFileBuffers(to.get())) ||
            !to.Close()) {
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

std::string Quelmarin_MoveUnique(const std::string& source, const std::string& directory,
                                 const std::string& name) {
    if (!CreateDirectoryA(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return failWith(GetLastError());
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, Quelmarin_FreeName(directory, name)});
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

int Quelmarin_RenameNoReplace(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    errno = FILE_ErrnoFromWin32(GetLastError());
    return -1;
}
