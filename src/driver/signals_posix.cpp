// Signal handling on POSIX. Invariant while installed: SIGTERM, SIGINT,
// SIGHUP and SIGUSR2 are blocked in the process mask and `duringWaits` is that mask with
// them unblocked; only ppoll (in the directory watch and in Quelmarin_Sleep)
// and Quelmarin_DeliverSignals ever run with `duringWaits`, so a signal is
// either seen before a wait starts or ends that wait: none is missed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>

#include "driver/signals.h"
#include "file/file.h"
#include "log/log.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t reopenRequested = 0;

// SIGUSR2 only ends a wait (Quelmarin_WakeLoop).
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR2};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::atomic<bool> installed{false};
sigset_t duringWaits;
sigset_t maskBefore;
struct sigaction actionsBefore[kSignalCount];

void onSignal(int number) {
    if (number == SIGHUP) {
        reopenRequested = 1;
    } else if (number != SIGUSR2) {
        stopSignal = number;
    }
}

}  // namespace

void Quelmarin_InstallSignals() {
    if (installed) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &action, &actionsBefore[i]);
        sigaddset(&blocked, kSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &blocked, &maskBefore);
    duringWaits = maskBefore;
    for (int number : kSignals) {
        sigdelset(&duringWaits, number);
    }
    FILE_DirSetWaitMask(&duringWaits);
    installed = true;
}

void Quelmarin_RestoreSignals() {
    if (!installed) {
        return;
    }
    FILE_DirSetWaitMask(nullptr);
    for (size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &actionsBefore[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &maskBefore, nullptr);
    installed = false;
}

void Quelmarin_RequestStop(int signal) {
    // Pending while blocked, the signal ends the next wait or is seen at the
    // next delivery, as one from outside would be.
    kill(getpid(), signal);
}

void Quelmarin_WakeLoop() {
    if (installed) {
        kill(getpid(), SIGUSR2);
    }
}

void Quelmarin_DeliverSignals() {
    if (!installed) {
        return;
    }
    // Between two requests nothing is usually waiting: one look at the
    // pending set instead of unblocking and blocking again.
    sigset_t pending;
    if (sigpending(&pending) == 0) {
        bool waiting = false;
        for (int number : kSignals) {
            waiting = waiting || sigismember(&pending, number) == 1;
        }
        if (!waiting) {
            return;
        }
    }
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &duringWaits, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

int Quelmarin_StopSignal() {
    return stopSignal;
}

bool Quelmarin_TakeReopenRequest() {
    if (reopenRequested == 0) {
        return false;
    }
    reopenRequested = 0;
    return true;
}

void Quelmarin_ClearSignalRequests() {
    stopSignal = 0;
    reopenRequested = 0;
}

void Quelmarin_Sleep(int32_t ms) {
    LOG_Flush();
    timespec length{};
    length.tv_sec = ms / 1000;
    length.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ppoll(nullptr, 0, ms >= 0 ? &length : nullptr, installed ? &duringWaits : nullptr);
}
