#include "recovery/request_life.h"

#include <cerrno>
#include <utility>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/journal.h"
#include "log/log.h"
#include "recovery/interrupted.h"
#include "workdir/workdir.h"

RequestLife::RequestLife(RequestJournal& journal, std::string workingDirectory,
                         std::string backupDirectory)
    : journal_(journal),
      workingDirectory_(std::move(workingDirectory)),
      backupDirectory_(std::move(backupDirectory)) {}

bool RequestLife::allowed(const char* step, bool condition) const {
    if (!condition) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process paso [%s] fuera de orden en la receta [%s]", step,
                  entry_.name.c_str());
        errno = EINVAL;
    }
    return condition;
}

int RequestLife::Claim(const JournalEntry& request) {
    if (!allowed("reclamo", stage_ == Stage::Taken)) {
        return -1;
    }
    if (journal_.Claim(request) != 0) {
        return -1;
    }
    entry_ = request;
    stage_ = Stage::Claimed;
    return 0;
}

int RequestLife::Sent() {
    if (!allowed("envio", stage_ == Stage::Claimed && !ResponseGoes())) {
        return -1;
    }
    if (journal_.Sent(entry_.id) != 0) {
        return -1;
    }
    stage_ = Stage::Sent;
    return 0;
}

int RequestLife::NumberGiven(std::string_view number, std::string_view record) {
    if (!allowed("numero propio", (stage_ == Stage::Claimed || stage_ == Stage::Sent) &&
                                      number_.empty() && !ResponseGoes())) {
        return -1;
    }
    number_ = number;
    record_ = record;
    return 0;
}

int RequestLife::ResponseReady(std::string_view bytes) {
    if (!allowed("respuesta",
                 (stage_ == Stage::Claimed || stage_ == Stage::Sent) && !ResponseGoes())) {
        return -1;
    }
    if (number_.empty() || numberOnRecord_) {
        return 0;
    }
    // A crash from here on finds the number, its record and its response in
    // the journal, whichever of them reached the disk.
    if (journal_.OwnNumber(entry_.id, number_, record_, bytes) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process grabando archivo [%s]: %s", kJournalFileName,
                  FILE_ErrorText(errno));
        return -1;
    }
    numberOnRecord_ = true;
    return 0;
}

int RequestLife::ResponseOut() {
    if (!allowed("respuesta entregada",
                 (stage_ == Stage::Claimed || stage_ == Stage::Sent) && !ResponseGoes())) {
        return -1;
    }
    responseOut_ = true;
    return 0;
}

int RequestLife::Held(std::string_view bytes) {
    if (!allowed("respuesta retenida",
                 (stage_ == Stage::Claimed || stage_ == Stage::Sent) && !ResponseGoes())) {
        return -1;
    }
    held_ = true;
    if (journal_.Held(entry_.id, bytes) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process grabando archivo [%s]: %s", kJournalFileName,
                  FILE_ErrorText(errno));
        return -1;
    }
    return 0;
}

int RequestLife::NumberQueued() {
    if (!allowed("numero encolado", !number_.empty() && !numberQueued_ && stage_ != Stage::Taken &&
                                        stage_ != Stage::Ended)) {
        return -1;
    }
    numberQueued_ = true;
    return journal_.Queued(entry_.id);
}

// No response reaches the pharmacy: the request is listed at once, its
// backup copy (the request's only trace once its entry is closed) durable
// first, name and all. When that cannot be done the journal keeps the entry
// for the next start to list.
void RequestLife::listInterrupted() {
    const InterruptedRequest interrupted{entry_.name, entry_.backupPath, entry_.id};
    LOG_Write(LOG_ERROR, "Quelmarin_Process la receta [%s] quedo sin respuesta; se lista en [%s]",
              entry_.name.c_str(), kInterruptedListName);
    if (entry_.backupPath.empty() || FILE_SyncFile(entry_.backupPath) != 0 ||
        FILE_SyncDirectory(backupDirectory_) != 0 ||
        Quelmarin_AppendInterrupted(workingDirectory_, interrupted) != 0) {
        return;
    }
    journal_.Delivered(entry_.id);
}

void RequestLife::End() {
    if (stage_ == Stage::Taken || stage_ == Stage::Ended) {
        return;
    }
    stage_ = Stage::Ended;
    if (held_) {
        return;  // settled when the outlet delivers it; back-pressure meanwhile
    }
    if (!responseOut_) {
        listInterrupted();
        return;
    }
    if (numberOnRecord_ && !numberQueued_) {
        // The journal keeps the request open, its response out, for the next
        // start to queue the record.
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process el registro de la autorizacion de [%s] queda en [%s] hasta el "
                  "proximo inicio",
                  entry_.name.c_str(), kJournalFileName);
    }
    journal_.Delivered(entry_.id);
}
