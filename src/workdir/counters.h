// What the client has counted since it was installed, kept across restarts
// for the monitoring (metrics/client_metrics.h), in "quelmarin.contadores"
// in the working directory. This module owns the file: the running client
// counts through a ClientCounters, the status command reads with
// COUNTERS_Read.
//
// The file: one "name<TAB>value" line per figure, and one
// "given<TAB><number><TAB><calendar seconds>" line per own authorization
// number believed still queued (so that the age of the oldest one can be
// told). Unknown and damaged lines are skipped: a damaged file costs
// counts, never the client's work.
//
// Crash promises: the file is only ever replaced whole (temporary file,
// fsync, rename, directory sync), so it holds the counts of some save. It is
// saved cheaply, not for each request: at most every kCountersSaveEvery while
// the client idles, before each metrics file the client writes, and at
// shutdown. A crash loses at most the counts since the last save, and what
// the client exposed was never ahead of what was saved; a monitoring system
// reads the drop, if any, as a counter reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// How the client answered a request.
enum class RequestOutcome {
    Accepted,   // the gateway's answer, approving (F50 "VS" or "VP")
    Refused,    // the gateway's answer, any other result
    TimedOut,   // sent, no answer came: the client's own number
    OwnNumber,  // no gateway answer otherwise: the client's own number
    Error,      // refused by the client before sending: its error response
};

struct CounterValues {
    std::string client;  // the -n name of the client that saved them
    int64_t accepted = 0;
    int64_t refused = 0;
    int64_t timedOut = 0;
    int64_t ownNumber = 0;
    int64_t errors = 0;
    int64_t ownNumbersGiven = 0;
    int64_t forwarded = 0;  // queued records sent to the gateway
    int64_t forwardAccepted = 0;
    int64_t forwardRefused = 0;
    int64_t lastGatewayContact = 0;  // calendar seconds of the last answer; 0: none
    int gatewayReachable = -1;       // of the last attempt; -1: none yet
    // Own numbers believed still queued, and when each was given.
    std::map<std::string, int64_t> given;
    // Read from a damaged file: lines of known figures whose values could
    // not be read (those figures start again from 0), or a file there that
    // could not be read at all.
    size_t damagedLines = 0;
    bool unreadable = false;
};

inline constexpr std::chrono::seconds kCountersSaveEvery{60};

// The counts saved in `workDir`; all zero (reachability unknown) without a
// readable file. What was damaged is told in the values.
CounterValues COUNTERS_Read(const std::string& workDir);

// The file's path, for what is logged.
std::string COUNTERS_Path(const std::string& workDir);

// The running client's counts. Nothing is saved until Load has named the
// working directory.
class ClientCounters {
  public:
    // Takes up the counts saved in `workDir`, to be saved there from now on
    // under the client name `client`.
    void Load(const std::string& workDir, const std::string& client);

    void CountRequest(RequestOutcome outcome);
    // An own number was given at `when` (calendar seconds).
    void NumberGiven(const std::string& number, int64_t when);
    // A queued own number whose time is not kept (given by a version
    // without these counts, or lost with a crash) was given no later than
    // `when`. A number whose time is kept is left as it is.
    void NumberQueuedBy(const std::string& number, int64_t when);
    // A queued record was sent to the gateway.
    void Forwarded();
    // The gateway answered a forwarded record at `when`: accepted (it leaves
    // the queue) or refused.
    void ForwardAnswered(const std::string& number, bool accepted, int64_t when);
    // A gateway answered at `when`.
    void GatewayAnswered(int64_t when);
    // A gateway took a connection, without answering (keep-alive).
    void GatewayReached();
    // No gateway could be reached, or none answered.
    void GatewayFailed();
    // The queue is gone: no own number waits any more.
    void QueueDrained();

    const CounterValues& Values() const { return values_; }
    // Grows with every change, so a reader can tell that something changed.
    uint64_t Changes() const { return changes_; }
    bool Unsaved() const { return changes_ != saved_; }
    // Saves the counts, when loaded and changed. 0, or -1 with errno set.
    int Save();

  private:
    void changed() { ++changes_; }

    std::string workDir_;  // empty until loaded
    CounterValues values_;
    uint64_t changes_ = 0;
    uint64_t saved_ = 0;
};
