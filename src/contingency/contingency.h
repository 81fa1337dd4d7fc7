// Contingency: the answers the client gives by itself when the gateway cannot
// answer, and the queue of requests it authorized that way.
//
// Files, all in ContingencySettings::WorkingDirectory: "anio.txt", the year of the
// current numbering, one line "YYYY", and "nroaut.txt", the last sequence
// number given out; the queue and the files beside it belong to
// workdir/queue.h.
//
// Invariants: an authorization number is given out at most once (the new
// sequence number is saved before anything carries it); the numbering files
// and the queue are only ever replaced whole (temporary file, fsync, rename)
// or appended to with an fsync, so a crash leaves no half-written file and no
// record split or merged with another.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gatewaycall/gateway_call.h"
#include "recovery/request_life.h"
#include "workdir/counters.h"
#include "workdir/queue.h"
#include "xml/request_state.h"

// What the forwarding remembers from one call to the next in a run.
struct ForwardingMemory {
    // Own numbers the gateway accepted whose records the queue still holds,
    // as it could not be rewritten then (the disk full, say): never sent
    // again, they leave the queue first at the next call.
    std::set<std::string> acceptedStillQueued;
};

// What the contingency code needs of the client's settings.
struct ContingencySettings {
    std::string Name;         // packet tag
    std::string RootPathOut;  // where response files go
    bool FixedWidthResponses = false;
    std::string HostGateway;  // the primary gateway, the only one queued records go to
    int PortGateway = 0;
    std::vector<std::string> Terminals;  // terminal slot names, F41 of an error response
    std::string WorkingDirectory = ".";  // numbering files and the queue
    // The forwarding's memory for the run. Null: none; each call goes by the
    // queue on disk alone.
    ForwardingMemory* Forwarding = nullptr;
    // Whether the client was asked to stop: the forwarding then ends after
    // the record in flight. Null: never.
    std::function<bool()> StopRequested;
    // Told of an own number the moment it is given (the running client
    // counts it). Null: nobody is.
    std::function<void(std::string_view number, std::string_view record)> NumberGiven;
    // The running client's counts: records forwarded and the gateway's
    // answers to them, and whether the gateway can be reached. Null: none
    // kept.
    ClientCounters* Counters = nullptr;
    // Told whether the gateway could be reached for a forwarded record: false
    // when it accepted no connection, true when it answered. Null: nobody is.
    std::function<void(bool reached)> GatewayContact;
};

// Tells `counters` (when not null) whether each call reached the gateway.
GatewayWatch Quelmarin_GatewayWatch(ClientCounters* counters);

// Size of the buffers generated response Trans are built in.
inline constexpr size_t kResponseTranSize = 1025;

// Brings a generated response Tran to fixed field widths: F01, F77, F04, F08,
// F41 (when present), F50, F51, F52, F99 are moved to the end in this order,
// widened, and the Tran is closed by "|". Values longer than their width are
// kept whole. When the result would not fit in `size` bytes the Tran is left
// as it was.
void Quelmarin_NormalizeResponse(char* tran, size_t size);

// Writes an error response for the request in `request` under its file name in
// RootPathOut: F01, F04, F08 from the request, F41 the terminal slot's name,
// F50 `code`, F51 `text`, F99 by the request's G99. Returns 0 when the response
// file was written (or kept by the request's outlet to be written later),
// else -1 (logged).
int Quelmarin_GenErrorResponse(const ContingencySettings& settings, RequestState& request,
                               int terminalIndex, const char* code, const char* text);

// Builds the error response Tran into `out` (of `size` bytes), closed by "|"
// and normalised when FixedWidthResponses is on. Returns 0, or -1 when it
// does not fit.
int Quelmarin_BuildErrorResponseTran(const ContingencySettings& settings, const char* requestTran,
                                     int terminalIndex, const char* code, const char* text,
                                     char* out, size_t size);

// The response text (F51) of an automatic response for `code` and `flag`.
const char* Quelmarin_AutoResponseText(const char* code, short flag);

// Builds the automatic response Tran (F52, F51, F50, F00, then F04 and F08
// from the request's G04 and G08, then F99, closed by "|", normalised when
// `fixedWidth`) into `out`. Returns 0, or -1 when it does not fit.
int Quelmarin_BuildAutoResponseTran(const char* authorizationNumber, const char* code, short flag,
                                    const char* requestTran, bool fixedWidth, char* out,
                                    size_t size);

// Authorizes the request by itself: gives it the next number of the year of
// `now` (local time), writes the automatic response under the request's file
// name in RootPathOut and appends the request with the number to the queue.
// `terminalIndex` is unused (kept for symmetry with the error response).
// Returns 0 when the response was written (or kept to be written later) and
// the request queued, else -1 (logged). The number is never given out again,
// whatever failed, and never before its response is built.
//
// `life`, the request's life in the journal, hears of the number when it is
// given (recorded with the response that carries it, before either is
// written) and when its record is queued; with it, a number whose response
// reaches the pharmacy neither now nor later (held) is not queued: the
// gateway never hears of a number the pharmacy never got.
int Quelmarin_GenAutoResponse(const ContingencySettings& settings, RequestState& request,
                              int terminalIndex, short flag, const char* code,
                              std::time_t now = std::time(nullptr), RequestLife* life = nullptr);

// Takes the records of a leftover "trxautoresp.tmp" into the queue, in front
// of its records (a line in both is kept once), writes the queue durably and
// only then removes "trxautoresp.tmp". 0 when there was none or it was taken
// in (logged at WARNING), -1 when it could not be (logged; both files stay).
int Quelmarin_TakeInLeftoverQueue(const ContingencySettings& settings);

// The records one forwarding deals with at most: the rate the gateway
// expects, 5 every forwarding period.
inline constexpr int kForwardedPerCall = 5;

// Sends at most 5 queued records to the primary gateway, one connection each,
// and removes those dealt with from the front of the queue; a record the
// gateway refused moves behind the others. Returns 0 when the end of the
// queue was reached with every record dealt with (the drained queue is then
// removed, durably), else -1 (the queue holds what is still to be sent).
int Quelmarin_EnviarRecetasPreautorizadas(const ContingencySettings& settings);
