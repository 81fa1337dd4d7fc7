// The directory watch on Windows: one change notification on the input
// directory and its subtree, re-armed before every wait. The notification
// records changes made while nobody waits, so the next wait ends at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "file/file.h"
#include "log/log.h"

namespace {

// The watch in use. Set by FILE_DirWaitFirst even when creation failed
// (then INVALID_HANDLE_VALUE), so that later waits fail at once.
HANDLE watch = INVALID_HANDLE_VALUE;
HANDLE wakeEvent = nullptr;

// Logs the outcome of a wait; 0 after a change or a time-out, -1 otherwise.
int WaitOnWatch(const char* caller, int32_t timeoutMs) {
    DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const HANDLE handles[2] = {watch, wakeEvent};
    const DWORD count = wakeEvent != nullptr ? 2 : 1;
    switch (WaitForMultipleObjects(count, handles, FALSE, timeout)) {
        case WAIT_OBJECT_0 + 1:
            return 0;  // woken for a stop request: the caller looks at it
        case WAIT_OBJECT_0:
            LOG_Write(5, "%s WaitForSingleObject OK", caller);
            return 0;
        case WAIT_TIMEOUT:
            return 0;
        case WAIT_ABANDONED:
            LOG_Write(5, "%s WaitForSingleObject WAIT_ABANDONED", caller);
            return -1;
        default:
            LOG_Write(5, "%s WaitForSingleObject WAIT_FAILED", caller);
            return -1;
    }
}

}  // namespace

void FILE_DirSetWakeEvent(void* event) {
    wakeEvent = static_cast<HANDLE>(event);
}

int FILE_DirWaitFirst(const char* directory, int32_t timeoutMs, uint32_t filter) {
    LOG_Write(65, "FILE_DirWaitfirst Entry TimeOut=[%d]", timeoutMs);
    if (watch != INVALID_HANDLE_VALUE) {
        FindCloseChangeNotification(watch);  // only one watch at a time
    }
    watch = directory == nullptr
                ? INVALID_HANDLE_VALUE
                : FindFirstChangeNotificationA(directory, TRUE, static_cast<DWORD>(filter));
    int result;
    if (watch == INVALID_HANDLE_VALUE) {
        DWORD error = directory == nullptr ? ERROR_INVALID_PARAMETER : GetLastError();
        char text[512] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
        // The system's texts end with CR LF; the log line must stay one line.
        size_t length = strlen(text);
        while (length > 0 &&
               (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
            text[--length] = '\0';
        }
        LOG_Write(5, "FILE_DirWaitFirst FindFirstChangeNotification Error [%s]", text);
        result = -1;
    } else {
        result = WaitOnWatch("FILE_DirWaitFirst", timeoutMs);
    }
    LOG_Write(65, "FILE_DirWaitFirst Exit RetVal=[%d]", result);
    return result;
}

int FILE_DirWaitNext(int32_t timeoutMs) {
    if (watch == INVALID_HANDLE_VALUE || !FindNextChangeNotification(watch)) {
        return -1;
    }
    return WaitOnWatch("FILE_DirWaitNext", timeoutMs);
}

int FILE_DirClose() {
    if (watch == INVALID_HANDLE_VALUE) {
        return 0;  // the platform's "failed", quietly
    }
    BOOL closed = FindCloseChangeNotification(watch);
    watch = INVALID_HANDLE_VALUE;
    return closed ? 1 : 0;
}
