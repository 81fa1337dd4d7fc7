// The guards the loop keeps checking while it runs, not only at start-up:
// that the leases of the working and input directories are still this
// client's, that the paths still name the directories locked, and that the
// input and output directories (as they appear or change) are not one
// directory, nor the output the backup directory.
//
// A lost input directory: no request is taken from it (the one in hand is
// finished), an ERROR and a "needs a person" entry say so, and the loop
// takes it back once its lease lets it (another client's lease left
// unchanged for its life, or released). A lost working directory: the
// numbering, the queue and the journal may be another client's now, so the
// loop ends with kExitLostDirectory; the service manager starts the client
// again, and that start waits while the other client runs, or refuses.
// Either way the note "quelmarin.guardia" in the working directory tells
// --status which, until the client has its directories back.
#pragma once

#include <cstdint>
#include <string>

#include "driver/client.h"

// The loop's exit status when the working directory was lost: restarted by
// the service manager (unlike 255, a start-up that cannot work).
inline constexpr int kExitLostDirectory = 75;

// Each pass, before the scan. Returns true to go on; false when the loop is
// to end with *exitStatus (the working directory lost, or the input found to
// be the output or backup directory).
bool Quelmarin_GuardStep(Client& client, int* exitStatus);

// Before each request: whether the leases are still this client's (read
// now). A loss is dealt with as by the pass's step, at once.
bool Quelmarin_GuardsHold(Client& client);

// Remembers the directories the start-up checks saw, so that only a change
// runs them again.
void Quelmarin_GuardsStarted(Client& client);

// The note the client leaves while it takes no requests for a guard, as
// --status reads it.
struct GuardNote {
    bool present = false;
    long pid = 0;
    std::string host;
    int64_t since = 0;     // calendar seconds
    bool stopped = false;  // the client ended (else it waits, running)
    std::string directory;
    std::string reason;
};
GuardNote Quelmarin_ReadGuardNote(const std::string& workingDirectory);
// Removes a note an earlier run left (done once the directories are locked).
void Quelmarin_ClearGuardNote(const std::string& workingDirectory);
