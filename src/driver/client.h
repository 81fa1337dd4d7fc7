// The running client: its settings, the state of the request in hand, the
// processing loop's clocks, and the operations the loop hands work to.
//
// One Client lives for the whole run and is handed to every driver step; a
// test builds one, points it at temporary directories, replaces the callees
// with stand-ins and throws it away.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/instance_lock.h"
#include "driver/pending_responses.h"
#include "driver/service_notify.h"
#include "driver/settings.h"
#include "intake/answered_files.h"
#include "intake/passed_over.h"
#include "intake/request_scan.h"
#include "recovery/in_flight.h"
#include "xml/request_state.h"

struct Client;

// The millisecond clock that times the processing of one request.
using ProcessClock = std::chrono::steady_clock;

// What the processing loop calls; production fills these with the request
// exchange, the keep-alive message and the forwarding of the queue.
struct ClientCallees {
    // Carries one request file (`fileName` in RootPathIn) through the
    // exchange. `slotStart` is when the slot's turn began; a send to the
    // gateway restarts `keepAliveClock` (calendar seconds).
    std::function<void(Client&, int slot, const std::string& fileName,
                       ProcessClock::time_point slotStart, int64_t& keepAliveClock)>
        ProcessRequest;
    std::function<void(Client&)> MensajeDeVida;
    // 0 when every queued authorization was forwarded, -1 when some remain.
    std::function<int(Client&)> EnviarRecetasPreautorizadas;
    // Calendar time in seconds.
    std::function<int64_t()> Now;
};

// The callees in use until the exchange, keep-alive and forwarding are wired:
// the exchange leaves the request file where it is, keep-alive does nothing,
// forwarding keeps the queue (-1); Now reads the calendar clock.
ClientCallees Quelmarin_DefaultCallees();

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

// The processing loop's own state, kept for its whole run.
struct LoopState {
    int64_t ForwardingClock = 0;  // calendar seconds of the last forwarding attempt
    int64_t KeepAliveClock = 0;   // ... of the last keep-alive or request sent
    bool WatchStarted = false;    // the directory watch begins before the first scan
    uint32_t ChangeFilter = 0;
    uint64_t Waits = 0;  // waits begun (directory waits and the sleeps replacing them)
    WatchHealth Watch;
    InputLockState InputLock;
    uint64_t Answered = 0;           // requests answered since start-up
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

struct Client {
    Settings settings;
    RequestState request;
    LoopState loop;
    PassedOverFiles passedOver;
    PendingRequestFiles pending;
    // The answered files that could not be deleted, as kept on disk
    // (driver/answered_files.h); each also holds an Answered mark.
    std::vector<AnsweredFile> answeredFiles;
    InFlightJournal inFlight;  // the request between its file's deletion and its end
    // Responses waiting for the output directory; the exchange hands every
    // response it writes through them.
    PendingResponses pendingResponses{settings};
    ClientCallees callees = Quelmarin_DefaultCallees();
    ServiceNotifier notifier;  // silent unless opened
};
