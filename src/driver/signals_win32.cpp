// Stop requests on Windows. A console control event (Ctrl+C, Ctrl+Break,
// the console window closing, or shutdown) plays the part of SIGINT/SIGTERM,
// and so does a stop or shutdown from the Service Control Manager: the
// handler, which Windows runs on a thread of its own, records the request and
// sets an event that ends the directory wait and the sleep at once. Windows
// has no SIGHUP; the loop reopens a log file that was renamed on its own.
//
// A user logging off is no reason to stop: Windows sends CTRL_LOGOFF_EVENT to
// every console program a service started whenever any user logs off.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <csignal>

#include "driver/signals.h"
#include "file/file.h"
#include "log/log.h"

namespace {

std::atomic<int> stopSignal{0};
// A wake that is no stop: the wake event is reset at the next delivery.
std::atomic<bool> wakeAsked{false};

// Both events live as long as the process and are never closed: a handler
// may be waiting on `loopFinished` on its own thread until the very end.
struct Events {
    HANDLE wake;          // manual-reset: stays set until the request is cleared
    HANDLE loopFinished;  // manual-reset: set once the loop has shut down
};

const Events& events() {
    static const Events made{CreateEventA(nullptr, TRUE, FALSE, nullptr),
                             CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    return made;
}

std::atomic<bool> installed{false};
DWORD consoleModeBefore = 0;
bool consoleModeChanged = false;

// A click in a console window with QuickEdit on starts a selection that
// blocks every write to the console, and with it the client, until a key is
// pressed: QuickEdit goes off while the client runs.
void turnOffQuickEdit() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || input == nullptr || !GetConsoleMode(input, &mode)) {
        return;  // not a console
    }
    DWORD wanted = (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
    if (wanted != mode && SetConsoleMode(input, wanted)) {
        consoleModeBefore = mode;
        consoleModeChanged = true;
    }
}

void restoreConsoleMode() {
    if (consoleModeChanged) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), consoleModeBefore);
        consoleModeChanged = false;
    }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    return Quelmarin_ConsoleControl(event) ? TRUE : FALSE;
}

}  // namespace

bool Quelmarin_ConsoleControl(unsigned long event) {
    switch (event) {
        case CTRL_LOGOFF_EVENT:
            return true;  // handled: nothing to do
        case CTRL_C_EVENT:
            Quelmarin_RequestStop(SIGINT);
            return true;
        case CTRL_BREAK_EVENT:
            Quelmarin_RequestStop(SIGTERM);
            return true;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows ends the process when this handler returns: wait until
            // the loop has finished the request in hand and shut down (or
            // until Windows' own time limit for the event ends the process).
            Quelmarin_RequestStop(SIGTERM);
            WaitForSingleObject(events().loopFinished, INFINITE);
            return true;
        default:
            return false;
    }
}

void Quelmarin_RequestStop(int signal) {
    stopSignal = signal;
    SetEvent(events().wake);
}

void Quelmarin_InstallSignals() {
    if (installed) {
        return;
    }
    ResetEvent(events().loopFinished);
    FILE_DirSetWakeEvent(events().wake);
    // A launcher that starts the client in a new process group leaves Ctrl+C
    // ignored in it; take it back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    turnOffQuickEdit();
    installed = true;
}

void Quelmarin_RestoreSignals() {
    if (!installed) {
        return;
    }
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    restoreConsoleMode();
    FILE_DirSetWakeEvent(nullptr);
    SetEvent(events().loopFinished);
    installed = false;
}

void Quelmarin_WakeLoop() {
    if (installed) {
        wakeAsked = true;
        SetEvent(events().wake);
    }
}

void Quelmarin_DeliverSignals() {
    // Requests are recorded the moment they arrive; nothing is held back. A
    // wake that asked for a pass has had it: the event is let go unless a
    // stop wants it set (a stop recorded later sets it again).
    if (wakeAsked.exchange(false) && stopSignal == 0) {
        ResetEvent(events().wake);
    }
}

int Quelmarin_StopSignal() {
    return stopSignal;
}

bool Quelmarin_TakeReopenRequest() {
    return false;
}

void Quelmarin_ClearSignalRequests() {
    stopSignal = 0;
    ResetEvent(events().wake);
}

void Quelmarin_Sleep(int32_t ms) {
    LOG_Flush();
    DWORD timeout = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    if (installed) {
        WaitForSingleObject(events().wake, timeout);
    } else {
        Sleep(timeout);
    }
}
