// Reading a whole file on Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <vector>

#include "file/unique_handle_win32.h"
#include "file/whole_file.h"
#include "file/win32_error.h"

int FILE_ReadWhole(const std::string& path, std::string& bytes, size_t limit) {
    bytes.clear();
    // Shared with writers and deleters: the client never keeps the pharmacy
    // application from its own file.
    UniqueHandle from(CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!from.valid()) {
        errno = FILE_ErrnoFromWin32(GetLastError());
        return -1;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            // The Windows error is translated before another call can replace it. The bytes read
            // so far are then dropped, so a failure does not hand back part of a file.
            errno = FILE_ErrnoFromWin32(GetLastError());
            bytes.clear();
            return -1;
        }
        if (got == 0) {
            return 0;
        }
        // Checked before appending, so the string does not grow past the limit. With a limit of
        // 100, a file of 100 bytes passes and one of 101 gives EFBIG.
        if (bytes.size() + got > limit) {
            bytes.clear();
            errno = EFBIG;
            return -1;
        }
        bytes.append(buffer.data(), got);
    }
}
