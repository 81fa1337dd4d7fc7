/*
 * Hands the recovery the client's directories and a way to deliver, then passes on what could not
 * go. Responses are saved through the same PendingResponses that afterwards holds the undelivered
 * ones, so the recovery has to finish before the holding starts.
 */
#include "driver/roll_forward.h"

#include <string>
#include <string_view>

#include "file/file.h"

RecoveryOutcome Quelmarin_RollForward(const Settings& settings, PendingResponses& responses,
                                      RequestJournal& journal) {
    RecoveryDirectories directories;
    directories.working = settings.WorkingDirectory;
    directories.backup = settings.BackupDirectory();
    directories.input = settings.RootPathIn;
    directories.output = settings.RootPathOut;
    directories.keptSince = Quelmarin_KeptSince(settings.WorkingDirectory);
    directories.deliver = [&settings, &responses](const std::string& name, std::string_view bytes) {
        const std::string path = FILE_JoinPath({settings.RootPathOut, name});
        // Held again rather than lost when it can be neither written nor
        // kept; the journal keeps it meanwhile.
        const uint64_t heldBefore = responses.Lost();
        // Zero tells the recovery that the response is delivered; -1 leaves the entry undelivered.
        if (responses.Save(path, name, bytes) == 0) {
            return 0;
        }
        if (responses.Lost() != heldBefore) {
            responses.ForgetLastHeld();
        }
        return -1;
    };
    RecoveryOutcome outcome = Quelmarin_RecoverRequests(directories, journal);
    // Save is given no journal id, but Hold is, which ties each held response to its journal
    // entry.
    for (const JournalEntry& entry : outcome.held) {
        responses.Hold(entry.id, entry.name, entry.response);
    }
    return outcome;
}
