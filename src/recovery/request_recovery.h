// At start-up: every request the journal (recovery/request_journal.h) holds
// unfinished is rolled forward from its last durable step, idempotently (a
// start cut short in the middle does the same again and no more):
//   - an own number given: its queue record is made sure of;
//   - a response that reached the output directory, or was kept, since the
//     claim: nothing more (the request was answered);
//   - a response journaled (an own number's, or one held for want of room):
//     delivered now, or held again when it still cannot be;
//   - sent and without an answer: interrupted, reported on standard error and
//     in the log, listed by its id with its content in a backup copy;
//   - never sent: its file goes back into the input directory to be taken
//     again, or, when its name is taken there, it is listed as interrupted.
// The journal is then left holding only the responses held again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "recovery/request_journal.h"

struct RecoveryDirectories {
    std::string working;
    std::string backup;
    std::string input;
    std::string output;
    // Whether a response to `name` was kept pending under a sequence of
    // `floor` or more. Null: none is kept anywhere.
    std::function<bool(const std::string& name, uint64_t floor)> keptSince;
    // Writes or keeps a response; 0, or -1 when it could be neither.
    std::function<int(const std::string& name, std::string_view bytes)> deliver;
};

struct RecoveryOutcome {
    int answered = 0;                // already in the output directory or kept
    int delivered = 0;               // delivered now from the journal
    int interrupted = 0;             // listed
    int returned = 0;                // back in the input directory
    std::vector<JournalEntry> held;  // responses that still cannot be delivered
    // Something could not be settled (the list or the queue could not be
    // written): the journal was left whole for the next start.
    bool unsettled = false;
};

// Whether the request's response reached the output directory, or was kept,
// after its claim.
bool Quelmarin_ResponseArrived(const JournalEntry& entry, const RecoveryDirectories& directories);

RecoveryOutcome Quelmarin_RecoverRequests(const RecoveryDirectories& directories);
