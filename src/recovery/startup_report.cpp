// At start-up: the request a stopped client left in hand, reported and kept
// in the list of interrupted requests.
#include "recovery/startup_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/console.h"
#include "log/log.h"
#include "recovery/in_flight.h"
#include "recovery/interrupted.h"
#include "workdir/workdir.h"

namespace {

// Where the operator finds the content of an interrupted request: its backup
// copy when that holds it whole, else a file written from the record (over
// the client's own backup copy that never reached the disk, or under a free
// name in the backup directory when there was no copy).
std::string keepInterruptedContent(const std::string& backupDirectory,
                                   const InFlightRequest& request) {
    std::string copy;
    if (!request.backupPath.empty() &&
        FILE_ReadWhole(request.backupPath, copy, kNoSizeLimit) == 0 && copy == request.content) {
        return request.backupPath;
    }
    std::string path = request.backupPath;
    if (path.empty()) {
        path = FILE_JoinPath({backupDirectory, FILE_FreeName(backupDirectory, request.name)});
    }
    if (FILE_WriteWhole(path, request.content) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main grabando archivo [%s]: %s", path.c_str(),
                  FILE_ErrorText(errno));
        return request.backupPath;
    }
    return path;
}

}  // namespace

void Quelmarin_ReportInterruptedRequest(const std::string& workingDirectory,
                                        const std::string& backupDirectory) {
    const std::string path = FILE_JoinPath({workingDirectory, kInProgressMarkerName});
    std::string bytes;
    if (FILE_ReadWhole(path, bytes, kNoSizeLimit) != 0) {
        return;
    }
    // Empty when the last run ended between requests; a record cut short
    // was never complete, so its request file was not deleted.
    if (std::optional<InFlightRequest> request = Quelmarin_ParseInFlight(bytes)) {
        const std::string copy = request->hasContent
                                     ? keepInterruptedContent(backupDirectory, *request)
                                     : request->backupPath;
        const InterruptedRequest interrupted{request->name, copy};
        // A prescription left without an answer must reach a person: on
        // standard error too, as the log may be off or filtered.
        const std::string report = "Quelmarin_Main la receta [" + interrupted.Name +
                                   "] quedo interrumpida sin respuesta; copia de respaldo [" +
                                   interrupted.BackupPath + "]";
        LOG_ConsolePrintf(stderr, "%s\n", report.c_str());
        fflush(stderr);
        LOG_Write(LOG_WARNING, "%s", report.c_str());
        // The record goes only once the list keeps the request: a failure
        // leaves it for the next start to report again (a name the list
        // cannot hold, with a tab or a line end in it, is reported above and
        // no more).
        if (!interrupted.Name.empty() &&
            Quelmarin_AppendInterrupted(workingDirectory, interrupted) != 0 && errno != EINVAL) {
            LOG_Write(LOG_ERROR, "Quelmarin_Main grabando archivo [%s]: %s", kInterruptedListName,
                      FILE_ErrorText(errno));
            LOG_ConsolePrintf(stderr, "Quelmarin_Main grabando archivo [%s]: %s\n",
                              kInterruptedListName, FILE_ErrorText(errno));
            return;
        }
    }
    if (unlink(path.c_str()) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main borrando archivo [%s]: %s", path.c_str(),
                  FILE_ErrorText(errno));
    }
}
