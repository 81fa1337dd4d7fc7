// Request files the scan cannot use, moved out of its way.
#include "intake/set_aside.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "file/error_text.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "log/event_log.h"
#include "log/log.h"

// Moves a file only while its mark still holds, checking it against a new stat just before the
// move. Locked files take the second loop, which only logs.
void Quelmarin_SetAsideStaleFiles(const std::string& inputDirectory, int32_t setAsideAfter,
                                  PassedOverFiles& passedOver) {
    // With setAsideAfter 30 and a clock at 100 seconds, the cutoff is 70: a mark made at 70
    // qualifies, one made at 71 waits.
    const auto cutoff = std::chrono::steady_clock::now() - std::chrono::seconds(setAsideAfter);
    // MarkedBefore returns its own vector, so dropping marks inside the loop does not disturb the
    // iteration.
    for (const std::string& name : passedOver.MarkedBefore(cutoff)) {
        const std::string path = FILE_JoinPath({inputDirectory, name});
        struct stat info;
        // A file that changed since is read again instead.
        if (stat(path.c_str(), &info) != 0 || !passedOver.Skips(name, info)) {
            continue;
        }
        const std::string directory = FILE_JoinPath({inputDirectory, kSetAsideDirectoryName});
        std::string moved = FILE_MoveUnique(path, directory, name);
        // After a failed move the mark stays, so a later call tries again while the file is
        // unchanged.
        if (moved.empty()) {
            LOG_Write(LOG_ERROR, "Quelmarin_Process moviendo archivo [%s] a [%s]: %s", path.c_str(),
                      directory.c_str(), FILE_ErrorText(errno));
            continue;
        }
        // Forgotten only once the move succeeded, so that a new file arriving under the same name
        // does not inherit the old mark's age.
        passedOver.Forget(name);
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process archivo [%s] sin procesar por %d segundos, apartado en [%s]",
                  path.c_str(), setAsideAfter, moved.c_str());
        EVENT_Report(EventId::FileSetAside, "[%s] unreadable for %d seconds, moved to [%s]",
                     path.c_str(), setAsideAfter, moved.c_str());
    }
    // A locked file is never set aside for that alone: it is reported again.
    for (const std::string& name : passedOver.TakeLongLocked(cutoff)) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process archivo [%s] sigue sin poder leerse despues de %d segundos; "
                  "se seguira intentando",
                  FILE_JoinPath({inputDirectory, name}).c_str(), setAsideAfter);
    }
}

void Quelmarin_PassOverLockedFile(const std::string& inputDirectory, PassedOverFiles& passedOver,
                                  const std::string& name, const struct stat& info, int error) {
    // The result of Mark limits the WARNING: further failures of a file already marked Locked add
    // no line.
    if (passedOver.Mark(name, info, PassedOverFiles::Reason::Locked)) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process no se puede leer [%s] por ahora, se intentara de nuevo: %s",
                  FILE_JoinPath({inputDirectory, name}).c_str(), FILE_ErrorText(error));
    }
}
