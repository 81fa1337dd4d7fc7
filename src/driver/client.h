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

#include "contingency/contingency.h"
#include "driver/gateway_outage.h"
#include "driver/loop_state.h"
#include "driver/metrics_file.h"
#include "driver/pending_responses.h"
#include "driver/service_notify.h"
#include "driver/settings.h"
#include "intake/answered_files.h"
#include "intake/passed_over.h"
#include "intake/request_scan.h"
#include "recovery/request_journal.h"
#include "workdir/counters.h"
#include "xml/request_state.h"

struct Client;

// The millisecond clock that times the processing of one request.
using ProcessClock = std::chrono::steady_clock;

// What the processing loop calls; production fills these with the request
// exchange, the keep-alive message and the forwarding of the queue.
struct ClientCallees {
    // Carries one request file (`fileName` in RootPathIn) through the
    // exchange. `slotStart` is when the slot's turn began; a send to the
    // gateway restarts `keepAliveClock` (seconds of Now).
    std::function<void(Client&, int slot, const std::string& fileName,
                       ProcessClock::time_point slotStart, int64_t& keepAliveClock)>
        ProcessRequest;
    std::function<void(Client&)> MensajeDeVida;
    // 0 when every queued authorization was forwarded, -1 when some remain.
    std::function<int(Client&)> EnviarRecetasPreautorizadas;
    // Seconds of a monotonic clock, for the loop's intervals only: a step of
    // the wall clock, either way, changes no interval.
    std::function<int64_t()> Now;
};

// The callees in use until the exchange, keep-alive and forwarding are wired:
// the exchange leaves the request file where it is, keep-alive does nothing,
// forwarding keeps the queue (-1); Now reads the steady clock.
ClientCallees Quelmarin_DefaultCallees();

struct Client {
    Client() {
        // A held response delivered settles its request.
        pendingResponses.OnHeldDelivered([this](const std::string& id) { journal.Delivered(id); });
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Settings settings;
    RequestState request;
    LoopState loop;
    PassedOverFiles passedOver;
    PendingRequestFiles pending;
    // The answered files that could not be deleted, as kept on disk
    // (driver/answered_files.h); each also holds an Answered mark.
    std::vector<AnsweredFile> answeredFiles;
    RequestJournal journal;  // each request's life, from its claim to its delivery
    // Responses waiting for the output directory; the exchange hands every
    // response it writes through them.
    PendingResponses pendingResponses{settings};
    GatewayOutage gatewayOutage;  // for the event log
    ClientCounters counters;      // for the monitoring, kept across restarts
    MetricsFileState metrics;     // --metrics-file, and when the counts were saved
    ForwardingMemory forwarding;  // records accepted that the queue could not yet lose
    ClientCallees callees = Quelmarin_DefaultCallees();
    ServiceNotifier notifier;  // silent unless opened
};
