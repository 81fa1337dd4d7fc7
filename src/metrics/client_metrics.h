// What a monitoring system sees of a client: one record of plain figures
// per client, and its metrics in the Prometheus text format.
//
// The figures are gathered elsewhere (the status reader, from the working
// directory's files, and the running client from what it holds); this
// module only names and formats them, so that a client's metrics file and
// "quelmarin --status --format prometheus" read the same. Names follow the
// ecosystem's conventions: the "quelmarin_" prefix, base units ("_seconds"),
// counters ending in "_total"; every sample carries the labels
// "instance_name" (the installed instance, or the working directory) and
// "client" (the -n name).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ClientMetrics {
    std::string instance;  // label "instance_name"
    std::string client;    // label "client": the -n name, "" when not known
    std::string version;   // of the program that gathered the figures

    bool up = false;  // a client holds the working directory
    int64_t requestsWaiting = 0;
    int64_t oldestWaitingAge = 0;  // seconds; 0 with none waiting

    // Requests answered, by how (counters kept across restarts).
    int64_t accepted = 0;   // the gateway's answer, approving
    int64_t refused = 0;    // the gateway's answer, any other result
    int64_t timedOut = 0;   // sent, no answer in time: the client's own number
    int64_t ownNumber = 0;  // otherwise answered with the client's own number
    int64_t errors = 0;     // the client's error response (the request refused before sending)
    int64_t ownNumbersGiven = 0;

    // The queue of the client's own authorizations.
    int64_t queued = 0;
    int64_t queueOldestAge = 0;  // seconds since the oldest queued number was given
    int64_t forwarded = 0;       // records sent to the gateway (counter)
    int64_t forwardAccepted = 0;
    int64_t forwardRefused = 0;
    int64_t refusedRepeatedly = 0;  // queued records the gateway keeps refusing
    int64_t neverSendable = 0;      // records set aside in "trxautorespinvalid.txt"

    int64_t heldResponses = 0;  // responses waiting for the output directory
    int64_t interrupted = 0;    // requests cut short without an answer
    int64_t setAside = 0;       // request files set aside as unreadable

    int64_t lastGatewayContact = 0;  // calendar seconds of the last answer; 0: none known
    int gatewayReachable = -1;       // the last attempt reached a gateway; -1: none known
    int64_t lastOwnNumber = 0;       // sequence of the last own number of this year; 0: none

    // Whether the client needs a person, one entry per reason.
    std::vector<std::pair<std::string, bool>> needsAPerson;
};

// The metrics of `clients`, each family's samples together, closed by "# EOF".
std::string METRICS_Format(const std::vector<ClientMetrics>& clients);
