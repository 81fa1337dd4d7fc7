// Stop requests on Windows. A console control event (Ctrl+C, Ctrl+Break,
// the console window closing, log-off or shutdown) plays the part of
// SIGINT/SIGTERM: the handler, which Windows runs on a thread of its own,
// records the request and sets an event that ends the directory wait and
// the sleep at once. Windows has no SIGHUP, so the log is never reopened
// on request here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <csignal>

#include "driver/signals.h"
#include "file/file.h"
#include "log/log.h"

namespace {

std::atomic<int> stopSignal{0};
HANDLE wake = nullptr;  // manual-reset: stays set until the request is cleared
bool installed = false;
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
    stopSignal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    if (wake != nullptr) {
        SetEvent(wake);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process when this handler returns: give the loop
        // the moment it needs to finish the request in hand and shut down.
        Sleep(4000);
    }
    return TRUE;
}

}  // namespace

void Quelmarin_InstallSignals() {
    if (installed) {
        return;
    }
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FILE_DirSetWakeEvent(wake);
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
    if (wake != nullptr) {
        CloseHandle(wake);
        wake = nullptr;
    }
    installed = false;
}

void Quelmarin_DeliverSignals() {
    // Requests are recorded the moment they arrive; nothing is held back.
}

int Quelmarin_StopSignal() {
    return stopSignal;
}

bool Quelmarin_TakeReopenRequest() {
    return false;
}

void Quelmarin_ClearSignalRequests() {
    stopSignal = 0;
    if (wake != nullptr) {
        ResetEvent(wake);
    }
}

void Quelmarin_Sleep(int32_t ms) {
    LOG_Flush();
    DWORD timeout = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    if (wake != nullptr) {
        WaitForSingleObject(wake, timeout);
    } else {
        Sleep(timeout);
    }
}
