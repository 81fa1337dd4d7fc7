#include "recovery/request_recovery.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/journal.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/console.h"
#include "log/log.h"
#include "recovery/interrupted.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

// A prescription left without an answer must reach a person: on standard
// error too, as the log may be off or filtered.
void tell(int level, const std::string& text) {
    LOG_ConsolePrintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
    LOG_Write(level, "%s", text.c_str());
}

std::string directoryOf(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        return ".";
    }
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

// Where the operator finds the content of an interrupted request: its backup
// copy when that holds it whole, else a file written from the journal (over
// the client's own backup copy that never reached the disk, or under a free
// name in the backup directory when there was no copy).
std::string keepContent(const std::string& backupDirectory, const JournalEntry& entry) {
    if (!entry.hasContent) {
        return entry.backupPath;
    }
    // The copy was written without a sync (the journal held the content):
    // it is the only copy once the request is settled, so it is made durable,
    // name and all, first.
    std::string copy;
    if (!entry.backupPath.empty() && FILE_ReadWhole(entry.backupPath, copy, kNoSizeLimit) == 0 &&
        copy == entry.content && FILE_SyncFile(entry.backupPath) == 0 &&
        FILE_SyncDirectory(directoryOf(entry.backupPath)) == 0) {
        return entry.backupPath;
    }
    std::string path = entry.backupPath;
    if (path.empty()) {
        path = FILE_JoinPath({backupDirectory, FILE_FreeName(backupDirectory, entry.name)});
    }
    if (FILE_WriteWhole(path, entry.content) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main grabando archivo [%s]: %s", path.c_str(),
                  FILE_ErrorText(errno));
        return entry.backupPath;
    }
    return path;
}

// false when the list could not keep it (it is then reported again at the
// next start: the journal is left as it is).
bool listInterrupted(const RecoveryDirectories& directories, const JournalEntry& entry,
                     const char* why) {
    // An earlier version's request is listed as it was, by name and copy.
    const InterruptedRequest interrupted{entry.name, keepContent(directories.backup, entry),
                                         entry.earlier ? "" : entry.id};
    tell(LOG_WARNING, "Quelmarin_Main la receta [" + interrupted.Name + "] quedo interrumpida " +
                          why + "; copia de respaldo [" + interrupted.BackupPath + "]");
    // A name the list cannot hold, with a tab or a line end in it, is
    // reported above and no more.
    if (!interrupted.Name.empty() &&
        Quelmarin_AppendInterrupted(directories.working, interrupted) != 0 && errno != EINVAL) {
        tell(LOG_ERROR, std::string("Quelmarin_Main grabando archivo [") + kInterruptedListName +
                            "]: " + FILE_ErrorText(errno));
        return false;
    }
    return true;
}

// The own number's record is in the queue, or set aside, or appended now.
bool ensureQueued(const std::string& working, const JournalEntry& entry) {
    if (!QUEUE_IsAuthorizationNumber(entry.ownNumber)) {
        return true;
    }
    std::vector<std::string> lines;
    QUEUE_ReadLines(working, lines);
    QUEUE_ReadSetAside(working, lines);
    for (const std::string& line : lines) {
        if (QUEUE_RecordNumber(line) == entry.ownNumber) {
            return true;
        }
    }
    if (QUEUE_Append(working, entry.queueRecord) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main grabando archivo %s: %s", kQueueFileName,
                  FILE_ErrorText(errno));
        return false;
    }
    LOG_Write(LOG_WARNING,
              "Quelmarin_Main la autorizacion [%s] de [%s] no llego a la cola; se agrega",
              entry.ownNumber.c_str(), entry.name.c_str());
    return true;
}

// Whether the request's own file is in the input directory again, whole: its
// deletion did not survive a power cut (the input directory is synced before
// the gateway sees a request, so it was never sent), and it is taken again
// from there.
bool fileBack(const RecoveryDirectories& directories, const JournalEntry& entry) {
    if (!entry.hasContent || !FILE_IsPlainName(entry.name) || directories.input.empty()) {
        return false;
    }
    std::string there;
    return FILE_ReadWhole(FILE_JoinPath({directories.input, entry.name}), there, kNoSizeLimit) ==
               0 &&
           there == entry.content;
}

// A request that never reached the gateway goes back where the pharmacy put
// it, under a name the scan passes over until it is whole.
bool giveBack(const RecoveryDirectories& directories, const JournalEntry& entry) {
    if (!entry.hasContent || !FILE_IsPlainName(entry.name) || directories.input.empty()) {
        return false;
    }
    const std::string target = FILE_JoinPath({directories.input, entry.name});
    std::string there;
    if (FILE_PathTaken(target)) {
        // Its deletion never happened, or did not survive the power cut.
        return FILE_ReadWhole(target, there, kNoSizeLimit) == 0 && there == entry.content;
    }
    const std::string staged =
        FILE_SaveUnique(entry.content, directories.input, entry.name + kStagedReentrySuffix, true);
    if (staged.empty()) {
        return false;
    }
    if (FILE_RenameNoReplace(staged, target) != 0) {
        unlink(staged.c_str());
        return false;
    }
    FILE_SyncDirectory(directories.input);
    LOG_Write(LOG_WARNING,
              "Quelmarin_Main la receta [%s] no llego a enviarse; vuelve a la entrada [%s]",
              entry.name.c_str(), target.c_str());
    return true;
}

}  // namespace

std::string Quelmarin_StagedReentryOf(const std::string& fileName) {
    const std::string suffix = kStagedReentrySuffix;
    size_t at = fileName.rfind(suffix);
    if (at == std::string::npos || at == 0) {
        return "";
    }
    const size_t rest = at + suffix.size();
    // "<name>.reenvio", or "<name>.reenvio.<n>" where that name was taken.
    if (rest != fileName.size() &&
        (fileName[rest] != '.' || rest + 1 == fileName.size() ||
         fileName.find_first_not_of("0123456789", rest + 1) != std::string::npos)) {
        return "";
    }
    return fileName.substr(0, at);
}

std::vector<std::string> Quelmarin_StagedReentries(const std::string& input) {
    std::vector<std::string> found;
    DIR* listing = opendir(input.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(listing)) {
        if (!Quelmarin_StagedReentryOf(entry->d_name).empty()) {
            found.emplace_back(entry->d_name);
        }
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// Whether a staged re-entry of `name` holding `content` is a copy of what the
// client still holds durably elsewhere: the request of an open journal
// entry, the backup copy of a listed interrupted request, or the request
// already back under its own name.
bool stagedCopyOfKnown(const RecoveryDirectories& directories,
                       const std::vector<JournalEntry>& open, const std::string& name,
                       const std::string& content) {
    for (const JournalEntry& entry : open) {
        if (entry.hasContent && entry.name == name && entry.content == content) {
            return true;
        }
    }
    std::string there;
    if (FILE_ReadWhole(FILE_JoinPath({directories.input, name}), there, kNoSizeLimit) == 0 &&
        there == content) {
        return true;
    }
    for (const InterruptedRequest& listed : Quelmarin_ReadInterrupted(directories.working)) {
        std::string copy;
        if (listed.Name == name && !listed.BackupPath.empty() &&
            FILE_ReadWhole(listed.BackupPath, copy, kNoSizeLimit) == 0 && copy == content) {
            return true;
        }
    }
    return false;
}

// A request put back into the input directory (by a start, or by
// --resubmit-interrupted) is staged under "<name>.reenvio" and then takes its
// name; a stop in between leaves the staged copy. Its request is still held
// where it came from (the journal keeps its entry open, the list its line),
// so the copy goes and the putting back is done again from there. A staged
// file whose content the client holds nowhere else is left for a person.
void tidyStagedReentries(const RecoveryDirectories& directories,
                         const std::vector<JournalEntry>& open) {
    if (directories.input.empty()) {
        return;
    }
    bool removed = false;
    for (const std::string& fileName : Quelmarin_StagedReentries(directories.input)) {
        const std::string path = FILE_JoinPath({directories.input, fileName});
        std::string content;
        if (FILE_ReadWhole(path, content, kNoSizeLimit) != 0) {
            continue;
        }
        if (!stagedCopyOfKnown(directories, open, Quelmarin_StagedReentryOf(fileName), content)) {
            LOG_Write(
                LOG_WARNING,
                "Quelmarin_Main copia [%s] de un reenvio no reconocida: queda para una persona",
                path.c_str());
            continue;
        }
        if (unlink(path.c_str()) != 0) {
            LOG_Write(LOG_ERROR, "Quelmarin_Main borrando archivo [%s]: %s", path.c_str(),
                      FILE_ErrorText(errno));
            continue;
        }
        removed = true;
        LOG_Write(LOG_WARNING, "Quelmarin_Main copia [%s] de un reenvio interrumpido borrada",
                  path.c_str());
    }
    if (removed) {
        FILE_SyncDirectory(directories.input);
    }
}

}  // namespace

bool Quelmarin_ResponseArrived(const JournalEntry& entry, const RecoveryDirectories& directories) {
    if (entry.earlier || !FILE_IsPlainName(entry.name)) {
        return false;
    }
    const std::string now = FILE_Identity(FILE_JoinPath({directories.output, entry.name}));
    if (!now.empty() && now != entry.before.identity) {
        return true;
    }
    return directories.keptSince && directories.keptSince(entry.name, entry.before.pendingFloor);
}

namespace {

enum class Settling {
    Settled,     // recorded as settled
    Held,        // its response still cannot be delivered: open, held by the outlet
    Unsettled,   // left open for the next start
    Unrecorded,  // settled, but the journal could not say so
};

// Records `entry` settled, unless its own number still waits for the queue
// (the journal then keeps it open, its response out).
Settling recordSettled(RequestJournal& journal, const JournalEntry& entry, bool queueWaits) {
    if (journal.Delivered(entry.id, JournalWait::Yes) != 0) {
        return Settling::Unrecorded;
    }
    return queueWaits ? Settling::Unsettled : Settling::Settled;
}

Settling settle(const RecoveryDirectories& directories, RequestJournal& journal,
                const JournalEntry& entry, RecoveryOutcome& outcome) {
    bool queueWaits = false;
    if (!entry.ownNumber.empty() && !entry.queued) {
        if (!ensureQueued(directories.working, entry)) {
            queueWaits = true;
        } else if (journal.Queued(entry.id, JournalWait::Yes) != 0) {
            return Settling::Unrecorded;
        }
    }
    if (entry.answered) {
        // Its response went out before; only the queue record was missing.
        return recordSettled(journal, entry, queueWaits);
    }
    if (directories.output.empty() && !entry.earlier) {
        // Whether it was answered cannot be told, nor its response
        // written: left to a start that knows the output directory.
        return Settling::Unsettled;
    }
    if (Quelmarin_ResponseArrived(entry, directories)) {
        ++outcome.answered;
        LOG_Write(LOG_INFO, "Quelmarin_Main la receta [%s] ya tenia su respuesta",
                  entry.name.c_str());
        return recordSettled(journal, entry, queueWaits);
    }
    if (!entry.response.empty()) {
        if (directories.deliver && directories.deliver(entry.name, entry.response) == 0) {
            ++outcome.delivered;
            LOG_Write(LOG_WARNING, "Quelmarin_Main respuesta de [%s] entregada desde [%s]",
                      entry.name.c_str(), kJournalFileName);
            return recordSettled(journal, entry, queueWaits);
        }
        JournalEntry held = entry;
        held.held = true;
        outcome.held.push_back(std::move(held));
        return Settling::Held;
    }
    if (fileBack(directories, entry)) {
        ++outcome.returned;
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Main la receta [%s] sigue en la entrada; se toma otra vez",
                  entry.name.c_str());
        return recordSettled(journal, entry, queueWaits);
    }
    if (!entry.sent && giveBack(directories, entry)) {
        ++outcome.returned;
        return recordSettled(journal, entry, queueWaits);
    }
    const char* why = entry.sent ? "sin respuesta" : "sin enviarse: puede reenviarse";
    if (!listInterrupted(directories, entry, why)) {
        return Settling::Unsettled;
    }
    ++outcome.interrupted;
    return recordSettled(journal, entry, queueWaits);
}

}  // namespace

RecoveryOutcome Quelmarin_RecoverRequests(const RecoveryDirectories& directories,
                                          RequestJournal& journal) {
    RecoveryOutcome outcome;
    if (journal.Open(directories.working) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main abriendo archivo [%s]: %s", kJournalFileName,
                  FILE_ErrorText(errno));
        // Nothing is settled that could not be recorded as settled.
        outcome.unsettled = journal.OpenRequests();
        outcome.unfinished = outcome.unsettled > 0;
        return outcome;
    }
    // A copy: each request settled leaves the journal's list.
    const std::vector<JournalEntry> unfinished = journal.Unfinished();
    tidyStagedReentries(directories, unfinished);
    for (size_t at = 0; at < unfinished.size(); ++at) {
        switch (settle(directories, journal, unfinished[at], outcome)) {
            case Settling::Settled:
            case Settling::Held:
                break;
            case Settling::Unsettled:
                ++outcome.unsettled;
                break;
            case Settling::Unrecorded:
                LOG_Write(LOG_ERROR,
                          "Quelmarin_Main grabando archivo [%s]: %s; %d recetas quedan para el "
                          "proximo inicio",
                          kJournalFileName, FILE_ErrorText(errno),
                          static_cast<int>(unfinished.size() - at - 1));
                outcome.unsettled += static_cast<int>(unfinished.size() - at - 1);
                outcome.unfinished = true;
                return outcome;
        }
    }
    outcome.unfinished = outcome.unsettled > 0;
    return outcome;
}
