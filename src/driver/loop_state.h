// The processing loop's own state, kept for its whole run: its clocks, the
// directory watch's health and the input directory's lock as the loop sees
// them, and the latest moment the next wait may last to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "driver/instance_lock.h"

// How the directory watch is doing. A watch that could not start, or was
// lost with its directory, is started again at RetryAt: at once after a
// loss, then after a back-off that grows from a second to a minute (never
// beyond WaitTimeout). Failures in a row are summarised in the log rather
// than logged one by one.
struct WatchHealth {
    bool Broken = false;
    int Failures = 0;  // failed starts and losses since the last good wait
    std::chrono::steady_clock::time_point RetryAt{};
    std::chrono::steady_clock::time_point LastReport{};  // of the last failure logged
    std::string LastReason;                              // ... and its reason
};

// The input directory's instance lock, as the loop sees it. A directory that
// is not there at start-up cannot be locked; the loop takes its lock once it
// appears, and takes no request from it until then, so that a second client
// started on it meanwhile is never doubled: while another client holds the
// lock the loop leaves the directory's requests to it and tries again with
// the watch's back-off.
struct InputLockState {
    enum class Status {
        Held,         // this client holds it (or, without Lock, nothing to take)
        Waiting,      // not yet taken: the directory is missing or another client holds it
        Unprotected,  // it cannot be locked at all: requests are taken without it
    };
    Status State = Status::Held;
    InstanceLock* Lock = nullptr;  // the client's locks, held for the whole run
    bool Recheck = false;          // held, but the directory was made again since
    long ReportedHolder = -1;      // the other client's PID last logged; -1: none
    int Tries = 0;                 // failed takes in a row
    std::chrono::steady_clock::time_point RetryAt{};
};

// What the guards' step (driver/guards.h) remembers between passes.
struct GuardState {
    // Which directories the input, output and working directory paths named
    // when last looked at (volume and index; "" when missing).
    std::string InputSeen;
    std::string OutputSeen;
    std::string WorkDirSeen;
    bool NoteWritten = false;  // "quelmarin.guardia" written by this run
    int ExitStatus = 0;        // the loop is to end with it; 0: go on
};

// The processing loop's own state, kept for its whole run.
struct LoopState {
    int64_t ForwardingClock = 0;  // seconds of Now at the last forwarding attempt
    int64_t KeepAliveClock = 0;   // ... at the last keep-alive or request sent
    bool WatchStarted = false;    // the directory watch begins before the first scan
    uint32_t ChangeFilter = 0;
    uint64_t Waits = 0;  // waits begun (directory waits and the sleeps replacing them)
    WatchHealth Watch;
    InputLockState InputLock;
    GuardState Guards;
    uint64_t Answered = 0;  // requests answered since start-up
    // Why the last request could not be claimed (errno), 0 when it could:
    // it then stays in the input directory, and this is logged once.
    int ClaimError = 0;
    bool HeldBack = false;           // no request is taken: a response is held
    int64_t LastGatewayContact = 0;  // calendar seconds of the last answer from a gateway; 0: none
    // The queue file's length in lines, counted again when its size or
    // modification time changes.
    struct {
        off_t Size = -1;
        time_t Modified = 0;
        size_t Lines = 0;
    } QueueSeen;

    // The latest moment the next wait may last to, whatever the directory
    // does: a step that must look again soon (a file to try again, a back-off
    // running out) sets it during the pass; the wait clears it as it begins.
    std::optional<std::chrono::steady_clock::time_point> WakeBy;
    void WakeNoLaterThan(std::chrono::steady_clock::time_point when) {
        if (!WakeBy || when < *WakeBy) {
            WakeBy = when;
        }
    }
};
