// Start-up and shutdown of the client, in the order the modules depend on
// each other: the log first (from -l, while parsing), the connection module,
// then the processing loop; at the end the directory watch, the connection
// module and the log, the log last so that everything before it is recorded.
#include "driver/quelmarin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "driver/command_line.h"
#include "driver/commands.h"
#include "driver/exchange.h"
#include "driver/guards.h"
#include "driver/instance_lock.h"
#include "driver/lease.h"
#include "driver/metrics_file.h"
#include "driver/process.h"
#include "driver/roll_forward.h"
#include "driver/service.h"
#include "driver/signals.h"
#include "driver/startup_checks.h"
#include "file/durable.h"
#include "file/file.h"
#include "intake/answered_files.h"
#include "log/console.h"
#include "log/event_log.h"
#include "log/log.h"
#include "socket/socket.h"
#include "workdir/workdir.h"

namespace {

#define QUELMARIN_PARAMETER_INDENT "                            "

void logParameters(const Settings& settings) {
    LOG_Write(LOG_INFO, "Inicializado con parametros: ");
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "Name=[%s] ", settings.Name.c_str());
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "HostGateway=[%s] ",
              settings.HostGateway.c_str());
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "PortGateway=[%d] ", settings.PortGateway);
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "HostGateway1=[%s] ",
              settings.HostGateway1.c_str());
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "PortGateway1=[%d] ", settings.PortGateway1);
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "HostGateway2=[%s] ",
              settings.HostGateway2.c_str());
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "PortGateway2=[%d] ", settings.PortGateway2);
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "RootPathIn=[%s] ", settings.RootPathIn.c_str());
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "RootPathOut=[%s] ",
              settings.RootPathOut.c_str());
    for (size_t i = 0; i < settings.Terminals.size(); ++i) {
        LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "Terminals[%d]=[%s] ", static_cast<int>(i),
                  settings.Terminals[i].c_str());
    }
    LOG_Write(LOG_INFO, QUELMARIN_PARAMETER_INDENT "WaitTimeout=[%d] ", settings.WaitTimeout);
    // The options the block above leaves out, on a line of their own so that
    // the block stays as readers of these logs know it.
    std::string hosts;
    for (const std::string& host : settings.ConnectivityHosts) {
        hosts += (hosts.empty() ? "" : ",") + host;
    }
    LOG_Write(LOG_INFO,
              "Otros parametros: RootPathBackup=[%s] ConnectivityHosts=[%s] WaitMode=[%d] "
              "KeepAliveInterval=[%d] ForwardPeriod=[%d] ConnectTimeout=[%d] AnswerTimeout=[%d] "
              "SetAsideAfter=[%d] ",
              settings.RootPathBackup.c_str(), hosts.c_str(), settings.WaitMode,
              settings.KeepAliveInterval, settings.ForwardPeriod, settings.ConnectTimeout,
              settings.AnswerTimeout, settings.SetAsideAfter);
}

// Why the client cannot use `directory` as it needs to (read and write), or
// "" when it can.
std::string directoryProblem(const std::string& directory) {
    struct stat info;
    if (stat(directory.c_str(), &info) != 0) {
        return strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "not a directory";
    }
#ifdef _WIN32
    const int mode = R_OK | W_OK;
#else
    const int mode = R_OK | W_OK | X_OK;
#endif
    if (access(directory.c_str(), mode) != 0) {
        return strerror(errno);
    }
    return "";
}

// What will keep the client from working, on standard error and in the log:
// the client still starts, as the directories may appear later.
void warnAboutSettings(const Settings& settings) {
    auto warn = [](const std::string& text) {
        LOG_ConsolePrintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
        LOG_Write(LOG_WARNING, "%s", text.c_str());
    };
    if (settings.Terminals.empty()) {
        warn("Quelmarin_Init sin terminales (-t): no se tomara ningun archivo de [" +
             settings.RootPathIn + "]");
    }
    const struct {
        const char* what;
        const std::string& directory;
    } directories[] = {
        {"de entrada", settings.RootPathIn},
        {"de salida", settings.RootPathOut},
        {"de respaldo", settings.BackupDirectory()},
    };
    for (const auto& entry : directories) {
        std::string problem = directoryProblem(entry.directory);
        if (!problem.empty()) {
            warn(std::string("Quelmarin_Init directorio ") + entry.what + " [" + entry.directory +
                 "]: " + problem);
        }
    }
}

// Locks the working directory and the input directory for this process.
// false when another client holds one of them (said on standard error); a
// directory that cannot be locked at all is added to `unlocked` with the
// reason, for the log. An input directory not there yet is locked by the
// loop once it appears (`inputLock`), its requests left alone until then.
bool lockDirectories(const Settings& settings, const char* program, InstanceLock& lock,
                     std::vector<std::string>& unlocked, std::vector<std::string>& takenOver,
                     InputLockState& inputLock) {
    inputLock.Lock = &lock;
    for (const std::string* each : {&settings.WorkingDirectory, &settings.RootPathIn}) {
        const std::string& directory = *each;
        const bool input = each == &settings.RootPathIn;
        long holder = 0;
        int error = 0;
        // Another machine's lease is watched on this machine's own clock:
        // refused as soon as it changes, taken over once it has not for its
        // whole life.
        std::string watched;
        auto watching = [&](const std::string& detail) {
            watched = detail;
            LOG_ConsolePrintf(
                stderr,
                "%s: directory [%s] has the lease of another client (%s); watching it for "
                "%lld s before taking it over\n",
                program, FILE_DisplayPath(directory).c_str(), detail.c_str(),
                static_cast<long long>(
                    std::chrono::ceil<std::chrono::seconds>(lock.Timing().life).count()));
            fflush(stderr);
        };
        switch (lock.TakeWatching(directory, &holder, &error, watching)) {
            case InstanceLock::Result::Taken:
            case InstanceLock::Result::Watching:
                if (!watched.empty()) {
                    LOG_ConsolePrintf(stderr,
                                      "%s: directory [%s]: the lease did not change; taken over\n",
                                      program, FILE_DisplayPath(directory).c_str());
                    std::string said = "[";
                    said.append(FILE_DisplayPath(directory)).append("]: ").append(watched);
                    takenOver.push_back(said);
                }
                break;
            case InstanceLock::Result::HeldElsewhere:
                LOG_ConsolePrintf(
                    stderr, "%s: another client (%s) is running on directory [%s]; not starting\n",
                    program,
                    lock.Detail().empty() ? ("PID " + std::to_string(holder)).c_str()
                                          : lock.Detail().c_str(),
                    FILE_DisplayPath(directory).c_str());
                EVENT_Report(EventId::DirectoryLocked,
                             "another client (%s) is running on directory [%s]",
                             lock.Detail().empty() ? ("PID " + std::to_string(holder)).c_str()
                                                   : lock.Detail().c_str(),
                             FILE_DisplayPath(directory).c_str());
                lock.Release();
                return false;
            case InstanceLock::Result::Unavailable: {
                struct stat info;
                if (!(input && stat(directory.c_str(), &info) != 0) && !settings.NoLock) {
                    // Unlocked, a second client could run beside this one.
                    LOG_ConsolePrintf(stderr,
                                      "%s: cannot lock directory [%s]: %s; not starting (--no-lock "
                                      "starts without the lock)\n",
                                      program, FILE_DisplayPath(directory).c_str(),
                                      lock.Detail().c_str());
                    lock.Release();
                    return false;
                }
                if (input && stat(directory.c_str(), &info) != 0) {
                    inputLock.State = InputLockState::Status::Waiting;
                    unlocked.push_back("[" + directory + "]: " + strerror(error) +
                                       "; se bloqueara cuando exista, sin tomar pedidos antes");
                } else {
                    if (input) {
                        inputLock.State = InputLockState::Status::Unprotected;
                    }
                    unlocked.push_back("[" + directory + "]: " + strerror(error));
                }
                break;
            }
        }
    }
    return true;
}

// Before the first pass: the temporary files of whole-file rewrites a killed
// client left behind (in the working directory, the pending responses, the
// output and the backup directory), and a queue an older client's interrupted rewrite left
// in "trxautoresp.tmp", which becomes part of the queue.
void tidyWorkingFiles(const Settings& settings) {
    const std::string pending =
        FILE_JoinPath({settings.WorkingDirectory, kPendingResponsesDirectoryName});
    for (const std::string& directory :
         {settings.WorkingDirectory, settings.RootPathOut, pending, settings.BackupDirectory()}) {
        for (const std::string& path : FILE_RemoveStaleTemporaries(directory)) {
            LOG_Write(LOG_WARNING,
                      "Quelmarin_Main borrado archivo temporal [%s] de un proceso terminado",
                      path.c_str());
        }
    }
    Quelmarin_TakeInLeftoverQueue(Quelmarin_ContingencySettings(settings));
}

}  // namespace

int Quelmarin_Init(Client& client, int argc, char** argv, InstanceLock* lock) {
    switch (Quelmarin_ParseCommandLine(argc, argv, client.settings)) {
        case CommandLineResult::Help:
        case CommandLineResult::Version:
            return kInitNothingToRun;
        case CommandLineResult::Fail:
            return -1;
        case CommandLineResult::Run:
            break;
    }
    if (client.settings.Command != Settings::RunCommand::Run) {
        return kInitCommand;
    }
    if (!Quelmarin_EnterWorkDir(client.settings)) {
        return -1;
    }
    const std::string problem = Quelmarin_StartupProblem(client.settings);
    if (!problem.empty()) {
        LOG_ConsolePrintf(stderr, "%s: %s; not starting\n", argc > 0 ? argv[0] : "quelmarin",
                          problem.c_str());
        LOG_Write(LOG_ERROR, "Quelmarin_Init %s; no se inicia", problem.c_str());
        LOG_Close();
        return -1;
    }
    // Before anything is written, even to the log a running client may share
    // (a machine without an id of its own gets one kept beside the state).
    std::vector<std::string> unlocked;
    std::vector<std::string> takenOver;
    if (lock != nullptr) {
        lock->Configure(
            Lease_MachineId(client.settings.WorkingDirectory),
            LeaseTiming::WithPeriod(std::chrono::milliseconds(client.settings.LeasePeriodMs)));
        lock->OnTrouble(Quelmarin_WakeLoop);
    }
    if (lock != nullptr && !lockDirectories(client.settings, argc > 0 ? argv[0] : "quelmarin",
                                            *lock, unlocked, takenOver, client.loop.InputLock)) {
        LOG_Close();
        return -1;
    }
    if (lock != nullptr) {
        Quelmarin_ClearGuardNote(client.settings.WorkingDirectory);
    }
    Quelmarin_GuardsStarted(client);
    logParameters(client.settings);
    for (const std::string& directory : unlocked) {
        LOG_Write(LOG_WARNING, "Quelmarin_Init no se pudo bloquear el directorio %s",
                  directory.c_str());
    }
    for (const std::string& directory : takenOver) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Init directorio %s: la concesion de otro cliente no cambio; tomada",
                  directory.c_str());
    }
    Quelmarin_LogGateways(client.settings);
    warnAboutSettings(client.settings);
    // A failure here is logged by the connection module; the client still
    // runs and answers by itself until the gateway can be reached.
    SOCKET_Init(nullptr);
    SOCKET_SetTimeouts(client.settings.ConnectTimeout * 1000, client.settings.AnswerTimeout * 1000);
    return 0;
}

void Quelmarin_Exit() {
    LOG_Write(LOG_DEBUG, "Quelmarin_Exit Entry");
    FILE_DirClose();
    SOCKET_Exit();
    LOG_Close();
}

int Quelmarin_Main(int argc, char** argv) {
    // Released last, once nothing more is done in the directories.
    InstanceLock lock;
    auto client = std::make_unique<Client>();
    client->callees = Quelmarin_ClientCallees();
    int started = Quelmarin_Init(*client, argc, argv, &lock);
    if (started == kInitNothingToRun) {
        return 0;
    }
    if (started == kInitCommand) {
        int status = Quelmarin_RunCommand(client->settings);
        LOG_Close();
        return status;
    }
    if (started != 0) {
        return -1;
    }
    // What the last run left unfinished, before any request is taken.
    const RecoveryOutcome recovered =
        Quelmarin_RollForward(client->settings, client->pendingResponses, client->journal);
    if (recovered.unfinished) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Main %d recetas de [%s] quedan abiertas para el proximo inicio",
                  recovered.unsettled, kJournalFileName);
    }
    // Before the first scan, so that a file answered by an earlier run is
    // never sent again.
    Quelmarin_LoadAnsweredFiles(client->settings.WorkingDirectory, client->settings.RootPathIn,
                                client->answeredFiles, client->passedOver);
    tidyWorkingFiles(client->settings);
    Quelmarin_StartMetrics(*client);
    // An outage an earlier run saw goes on counting from its start.
    client->gatewayOutage.Keep(
        FILE_JoinPath({client->settings.WorkingDirectory, kGatewayOutageFileName}));
    Quelmarin_InstallSignals();
    client->notifier.Open();
    client->notifier.Send("READY=1");
    Quelmarin_ServiceStarted(client->settings);
    EVENT_Report(EventId::Started, "client [%s], requests from [%s], responses to [%s]",
                 client->settings.Name.c_str(), client->settings.RootPathIn.c_str(),
                 client->settings.RootPathOut.c_str());
    int result = Quelmarin_Process(*client);
    client->notifier.Send("STOPPING=1");
    Quelmarin_StopMetrics(*client);
    Quelmarin_Exit();
    Quelmarin_RestoreSignals();
    EVENT_Report(EventId::Stopped, "client [%s], exit status %d", client->settings.Name.c_str(),
                 result);
    return result;
}
