// At start-up: every request the journal (recovery/request_journal.h) holds
// unfinished is rolled forward from its last durable step, and recorded in
// the journal, synced, as settled the moment it is: a start cut short, or
// one that cannot settle everything (the list or the queue cannot be
// written), leaves open only what it did not settle, and the next start
// never settles anything twice.
//   - an own number given and not yet queued: its queue record is made sure
//     of, and recorded as queued;
//   - a response that reached the output directory, or was kept, since the
//     claim: nothing more (the request was answered);
//   - a response journaled (an own number's, or one held for want of room):
//     delivered now, or held again when it still cannot be;
//   - sent and without an answer: interrupted, reported on standard error and
//     in the log, listed by its id with its content in a backup copy;
//   - never sent: its file goes back into the input directory to be taken
//     again, or, when its name is taken there, it is listed as interrupted.
// A request whose settling cannot be recorded ends the roll-forward (the step
// is owed to the journal, written before its next): what follows is left for
// the next start rather than settled without a record.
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
    // Empty when not known (a command given no output directory): only
    // what does not depend on it is settled then.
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
    // Requests left open for the next start (the list or the queue could not
    // be written, or the journal could not record a request settled).
    int unsettled = 0;
    // The roll-forward stopped before the end of the journal.
    bool unfinished = false;
};

// A request put back into the input directory is first written whole under
// "<name>.reenvio" (or "<name>.reenvio.<n>"), which the scan passes over, then
// takes its name.
inline constexpr const char* kStagedReentrySuffix = ".reenvio";

// The request name a staged re-entry's file name stands for; "" when
// `fileName` is no such file.
std::string Quelmarin_StagedReentryOf(const std::string& fileName);

// The staged re-entries in the input directory `input` (file names). A
// start removes those whose request the client still holds (and puts it back
// again), leaving any other for a person.
std::vector<std::string> Quelmarin_StagedReentries(const std::string& input);

// Whether the request's response reached the output directory, or was kept,
// after its claim.
bool Quelmarin_ResponseArrived(const JournalEntry& entry, const RecoveryDirectories& directories);

// Opens `journal` on the working directory's journal and rolls its
// unfinished requests forward; it is left open for the run, holding the
// requests still open (the held responses and those left for the next start).
RecoveryOutcome Quelmarin_RecoverRequests(const RecoveryDirectories& directories,
                                          RequestJournal& journal);
