#include "recovery/request_recovery.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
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

// Where the operator finds the content of an interrupted request: its backup
// copy when that holds it whole, else a file written from the journal (over
// the client's own backup copy that never reached the disk, or under a free
// name in the backup directory when there was no copy).
std::string keepContent(const std::string& backupDirectory, const JournalEntry& entry) {
    if (!entry.hasContent) {
        return entry.backupPath;
    }
    std::string copy;
    if (!entry.backupPath.empty() && FILE_ReadWhole(entry.backupPath, copy, kNoSizeLimit) == 0 &&
        copy == entry.content) {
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
    const InterruptedRequest interrupted{entry.name, keepContent(directories.backup, entry),
                                         entry.id};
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
        FILE_SaveUnique(entry.content, directories.input, entry.name + ".reenvio", true);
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

// The journal keeps the held entries only.
void keepOnly(const std::string& working, const std::vector<JournalEntry>& held) {
    std::string bytes;
    for (const JournalEntry& entry : held) {
        const std::string floor = std::to_string(entry.before.pendingFloor);
        bytes += Quelmarin_JournalRecord(
            JournalStep::Claimed, entry.id,
            {entry.name, entry.backupPath, entry.content, entry.before.identity, floor});
        bytes += Quelmarin_JournalRecord(JournalStep::Held, entry.id, {entry.response});
    }
    const std::string path = FILE_JoinPath({working, kJournalFileName});
    if (FILE_WriteWhole(path, bytes) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main grabando archivo [%s]: %s", path.c_str(),
                  FILE_ErrorText(errno));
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

RecoveryOutcome Quelmarin_RecoverRequests(const RecoveryDirectories& directories) {
    RecoveryOutcome outcome;
    std::string bytes;
    const std::string path = FILE_JoinPath({directories.working, kJournalFileName});
    if (FILE_ReadWhole(path, bytes, kNoSizeLimit) != 0 || bytes.empty()) {
        return outcome;
    }
    bool settled = true;
    for (JournalEntry& entry : Quelmarin_ParseJournal(bytes)) {
        if (entry.delivered) {
            continue;
        }
        if (!entry.ownNumber.empty()) {
            settled = ensureQueued(directories.working, entry) && settled;
        }
        if (Quelmarin_ResponseArrived(entry, directories)) {
            ++outcome.answered;
            LOG_Write(LOG_INFO, "Quelmarin_Main la receta [%s] ya tenia su respuesta",
                      entry.name.c_str());
            continue;
        }
        if (!entry.response.empty()) {
            if (directories.deliver && directories.deliver(entry.name, entry.response) == 0) {
                ++outcome.delivered;
                LOG_Write(LOG_WARNING, "Quelmarin_Main respuesta de [%s] entregada desde [%s]",
                          entry.name.c_str(), kJournalFileName);
            } else {
                entry.held = true;
                outcome.held.push_back(entry);
            }
            continue;
        }
        if (fileBack(directories, entry)) {
            ++outcome.returned;
            LOG_Write(LOG_WARNING,
                      "Quelmarin_Main la receta [%s] sigue en la entrada; se toma otra vez",
                      entry.name.c_str());
            continue;
        }
        if (!entry.sent && giveBack(directories, entry)) {
            ++outcome.returned;
            continue;
        }
        const char* why = entry.sent ? "sin respuesta" : "sin enviarse: puede reenviarse";
        if (listInterrupted(directories, entry, why)) {
            ++outcome.interrupted;
        } else {
            settled = false;
        }
    }
    if (!settled) {
        outcome.unsettled = true;
        return outcome;  // the next start tries again, from the same journal
    }
    keepOnly(directories.working, outcome.held);
    return outcome;
}
