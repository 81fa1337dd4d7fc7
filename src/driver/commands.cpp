// The one-off commands (--status, --resubmit-interrupted, --check) and the
// change into --workdir that they and the client share.
#include "driver/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/check_command.h"
#include "driver/installation.h"
#include "driver/status.h"
#include "driver/status_output.h"
#include "driver/status_metrics.h"
#include "log/console.h"
#include "log/log.h"

// Runs the one command the settings select and returns its result as the exit status. The check
// and the Prometheus metrics are handed over before any directory change made here; the
// resubmission, and a status the installation report did not settle, enter the work directory
// first. That change holds for the whole process, so a relative --workdir must be entered only
// once.
bool Quelmarin_EnterWorkDir(const Settings& settings) {
    if (settings.WorkDir.empty()) {
        return true;
    }
    if (chdir(settings.WorkDir.c_str()) != 0) {
        // Taken before the two logging calls, since either may change errno.
        const char* why = strerror(errno);
        LOG_ConsolePrintf(stderr, "quelmarin: --workdir %s: %s\n", settings.WorkDir.c_str(), why);
        LOG_Write(LOG_ERROR, "Quelmarin_Init directorio de trabajo [%s]: %s",
                  settings.WorkDir.c_str(), why);
        return false;
    }
    return true;
}

int Quelmarin_RunCommand(const Settings& settings) {
    if (settings.Command == Settings::RunCommand::Check) {
        return Quelmarin_RunCheck(settings);
    }
    if (settings.Command == Settings::RunCommand::Status) {
        const int64_t now = static_cast<int64_t>(time(nullptr));
        if (!settings.StatusInstance.empty() && !settings.WorkDir.empty()) {
            LOG_ConsolePrintf(stderr, "quelmarin: --instance and --workdir exclude each other\n");
            return -1;
        }
        if (settings.StatusPrometheus) {
            return Quelmarin_MetricsStatus(settings, now);
        }
        if (settings.WorkDir.empty()) {
            // An installed system: its instances, wherever this runs from.
            std::string report;
            int code = Quelmarin_InstallationStatus(settings, "", now, report);
            // On -1 the report is dropped and the current directory is read as the working
            // directory instead.
            if (code != -1) {
                Quelmarin_WriteStatus(report);
                return code;
            }
        }
        // An empty WorkDir passes without a chdir, so failure here means a named directory; a
        // status is still printed.
        if (!Quelmarin_EnterWorkDir(settings)) {
            WorkDirStatus unreadable;
            unreadable.workDir = settings.WorkDir;
            unreadable.now = static_cast<int64_t>(time(nullptr));
            unreadable.attention.push_back("the working directory cannot be entered");
            Quelmarin_PrintStatus(settings, unreadable);
            return kStatusUnreadable;
        }
        // "." fits both cases: the chdir is done, or none was asked for. A relative WorkDir would
        // now resolve from inside itself.
        const InstalledInstance instance = Quelmarin_InstanceOfWorkDir("", ".");
        WorkDirStatus status =
            Quelmarin_ReadServingStatus(settings, now, instance.unit, instance.enabled);
        Quelmarin_PrintStatus(settings, status);
        return Quelmarin_StatusExitCode(status);
    }
    if (!Quelmarin_EnterWorkDir(settings)) {
        return -1;
    }
    return Quelmarin_ResubmitInterrupted(settings);
}
