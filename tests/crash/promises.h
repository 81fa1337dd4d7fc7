// The promises the client keeps whatever crash befalls it, checked on its
// directories and on what the gateway received over one history (one or
// more runs, with their crashes).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crash/bench.h"
#include "crash/trace.h"

namespace crash {

enum Promise {
    kAnsweredOnce = 1,      // answered exactly once or listed interrupted, never both or neither
    kSentOnce = 2,          // no request reaches the gateway twice but after a resubmission
    kNumbers = 3,           // own numbers: given once, in the response, forwarded, re-sent only
                            // when a crash fell after its send
    kNoLostResponse = 4,    // every response whole, delivered or kept
    kRestarts = 5,          // the client starts again; --status tells what the state holds
    kBackupCopy = 6,        // an interrupted request's backup copy holds what was taken
    kFollowsRecording = 7,  // a run killed at a point reached it by the recorded path
};

// What one history did.
struct Ledger {
    std::set<int> requests;  // dropped so far
    struct Packet {
        std::string tran;
        bool accepting = false;  // the gateway answered with an approval
    };
    std::vector<Packet> packets;
    std::map<std::string, int> resubmissions;  // request name -> times put back
    // Own numbers whose forwarding send a crash fell after (before the
    // queue's rewrite made it durable): each may reach an accepting gateway
    // once more per such crash.
    std::map<std::string, int> resendAllowed;
    std::vector<std::string> notes;  // runs that did not end cleanly

    // The gateway's packets of one run, `gateway` its scenario.
    void Received(const std::vector<std::string>& trans, const std::string& gateway);
    // A crash fell after `ops` (the crashed run's operations before it).
    void Crashed(const std::vector<TraceOp>& ops, size_t count);
    void Ran(const StepResult& result, const Step& step);
};

struct CheckWhen {
    // After a run came to quiet and stopped cleanly: every promise; else
    // those that hold at every moment.
    bool settled = true;
    bool outputUsable = true;   // the last run's output directory took responses
    bool allForwarded = false;  // the last run forwarded to an accepting gateway
};

// The promises broken: (promise, what).
std::vector<std::pair<int, std::string>> CheckPromises(Bench& bench, const Ledger& ledger,
                                                       const CheckWhen& when);

}  // namespace crash
