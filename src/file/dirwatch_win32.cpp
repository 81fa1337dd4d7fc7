// The directory watch on Windows: one change notification on the input
// directory and its subtree.
//
// Invariant: the notification is armed whenever the caller is busy between
// two waits. It is re-armed (FindNextChangeNotification) as soon as a wait
// has taken a change, not just before the next wait, so a change made while
// the caller works signals the handle and the next wait ends at once. Windows
// would also record such a change for a handle re-armed late; Wine does not.
//
// A watch that fails (the wait or the re-arming fails, or the directory is
// gone after a signal: deleted, renamed or its share disconnected) is closed
// at once and the wait returns -1; the caller starts a new one.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "file/file.h"
#include "log/log.h"

namespace {

// The watch in use. Set by FILE_DirWaitFirst even when creation failed
// (then INVALID_HANDLE_VALUE), so that later waits fail at once.
HANDLE watch = INVALID_HANDLE_VALUE;
HANDLE wakeEvent = nullptr;
bool armed = false;
std::string root;       // the watched directory
std::string lastError;  // why the last start or wait failed

// The system's text for `error`, on one line.
std::string systemText(DWORD error) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    // The system's texts end with CR LF; the log line must stay one line.
    size_t length = strlen(text);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    if (length == 0) {
        snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    }
    return text;
}

void closeWatch() {
    if (watch != INVALID_HANDLE_VALUE) {
        FindCloseChangeNotification(watch);
    }
    watch = INVALID_HANDLE_VALUE;
    armed = false;
}

// Closes a watch that failed; -1.
int lose(const std::string& why) {
    lastError = why;
    closeWatch();
    return -1;
}

// Logs the outcome of a wait; 0 after a change or a time-out, -1 otherwise.
int WaitOnWatch(const char* caller, int32_t timeoutMs) {
    DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const HANDLE handles[2] = {watch, wakeEvent};
    const DWORD count = wakeEvent != nullptr ? 2 : 1;
    LOG_Flush();
    switch (WaitForMultipleObjects(count, handles, FALSE, timeout)) {
        case WAIT_OBJECT_0 + 1:
            return 0;  // woken for a stop request: the caller looks at it
        case WAIT_OBJECT_0: {
            // A wake-up, not a fault, though written at the watch's error
            // level as the log's readers know it: kept out of the console,
            // where a monitor would take it for one.
            LOG_WriteToFileOnly(LOG_WATCH_ERROR, "%s WaitForSingleObject OK", caller);
            // A directory deleted or renamed, or a share gone, signals too.
            DWORD attributes = GetFileAttributesA(root.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                return lose(systemText(GetLastError()));
            }
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return lose("not a directory");
            }
            armed = FindNextChangeNotification(watch) != 0;
            if (!armed) {
                return lose(systemText(GetLastError()));
            }
            return 0;
        }
        case WAIT_TIMEOUT:
            return 0;
        case WAIT_ABANDONED:
            LOG_Write(LOG_WATCH_ERROR, "%s WaitForSingleObject WAIT_ABANDONED", caller);
            return lose("wait abandoned");
        default: {
            DWORD error = GetLastError();
            LOG_Write(LOG_WATCH_ERROR, "%s WaitForSingleObject WAIT_FAILED", caller);
            return lose(systemText(error));
        }
    }
}

}  // namespace

void FILE_DirSetWakeEvent(void* event) {
    wakeEvent = static_cast<HANDLE>(event);
}

int FILE_DirWaitFirst(const char* directory, int32_t timeoutMs, uint32_t filter) {
    LOG_Write(LOG_WATCH_DEBUG, "FILE_DirWaitfirst Entry TimeOut=[%d]", timeoutMs);
    closeWatch();  // only one watch at a time
    root = directory == nullptr ? "" : directory;
    watch = directory == nullptr
                ? INVALID_HANDLE_VALUE
                : FindFirstChangeNotificationA(directory, TRUE, static_cast<DWORD>(filter));
    armed = watch != INVALID_HANDLE_VALUE;
    int result;
    if (watch == INVALID_HANDLE_VALUE) {
        DWORD error = directory == nullptr ? ERROR_INVALID_PARAMETER : GetLastError();
        lastError = systemText(error);
        LOG_Write(LOG_WATCH_ERROR, "FILE_DirWaitFirst FindFirstChangeNotification Error [%s]", lastError.c_str());
        result = -1;
    } else {
        result = WaitOnWatch("FILE_DirWaitFirst", timeoutMs);
    }
    LOG_Write(LOG_WATCH_DEBUG, "FILE_DirWaitFirst Exit RetVal=[%d]", result);
    return result;
}

int FILE_DirWaitNext(int32_t timeoutMs) {
    if (watch == INVALID_HANDLE_VALUE) {
        lastError = "no watch";
        return -1;
    }
    if (!armed && !FindNextChangeNotification(watch)) {
        return lose(systemText(GetLastError()));
    }
    armed = true;
    return WaitOnWatch("FILE_DirWaitNext", timeoutMs);
}

int FILE_DirTakeNewNames() {
    // A change notification does not say what changed: the scan reads the
    // directory at every pass.
    return -1;
}

const char* FILE_DirLastError() {
    return lastError.c_str();
}

int FILE_DirClose() {
    if (watch == INVALID_HANDLE_VALUE) {
        return 0;  // the platform's "failed", quietly
    }
    BOOL closed = FindCloseChangeNotification(watch);
    watch = INVALID_HANDLE_VALUE;
    armed = false;
    return closed ? 1 : 0;
}
