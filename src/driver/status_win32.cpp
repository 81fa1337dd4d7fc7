// Whether a client holds a directory's lock file, on Windows: the client
// keeps "quelmarin.lock" open for writing, sharing it for reading only, so a
// second opening for writing fails with a sharing violation while it runs.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>

#include "driver/status.h"
#include "file/file.h"
#include "file/unique_handle_win32.h"

LockProbe Quelmarin_ProbeLock(const std::string& directory) {
    LockProbe probe;
    const std::string path = FILE_JoinPath({directory, kInstanceLockName});
    {
        // Opened for writing but never written, and only when it exists.
        UniqueHandle writer(CreateFileA(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!writer.valid()) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                return probe;
            }
            probe.held = error == ERROR_SHARING_VIOLATION;
        }
    }
    probe.present = true;
    UniqueHandle reader(CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (reader.valid()) {
        char text[32] = {};
        DWORD got = 0;
        if (ReadFile(reader.get(), text, sizeof text - 1, &got, nullptr) && got > 0) {
            probe.pid = strtol(text, nullptr, 10);
        }
    }
    return probe;
}
