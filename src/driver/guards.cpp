// The guards the loop keeps checking (see the header): the leases read back,
// the paths looked at again, and what the client does when one fails.
//
// The note "quelmarin.guardia" is replaced whole (temporary file, rename),
// so a reader sees the old note or the new one; it is removed once the
// client has its directories back, and at every start that got them.
#include "driver/guards.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/instance_lock.h"
#include "driver/lease.h"
#include "driver/startup_checks.h"
#include "file/durable.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/console.h"
#include "log/event_log.h"
#include "log/log.h"

namespace {

// Which directory a path names now (volume and index), "" when none: what
// FILE_Identity says, without the size and time that change with every file.
std::string directoryIdentity(const std::string& path) {
    const std::string identity = FILE_Identity(path);
    const size_t first = identity.find(':');
    const size_t second = first == std::string::npos ? first : identity.find(':', first + 1);
    return identity.substr(0, second);
}

std::string notePath(const std::string& workingDirectory) {
    return FILE_JoinPath({workingDirectory, kGuardNoteName});
}

void writeNote(Client& client, bool stopped, const std::string& directory,
               const std::string& reason) {
    std::string text = "pid=" + std::to_string(FILE_ProcessId()) + "\nhost=" + Lease_HostName() +
                       "\nsince=" + std::to_string(static_cast<long long>(time(nullptr))) +
                       "\naction=" + (stopped ? "stopped" : "waiting") +
                       "\ndirectory=" + FILE_DisplayPath(directory) + "\nreason=" + reason + "\n";
    for (char& c : text) {
        if (c == '\r') {
            c = ' ';
        }
    }
    if (FILE_WriteWhole(notePath(client.settings.WorkingDirectory), text) == 0) {
        client.loop.Guards.NoteWritten = true;
    }
}

// What an administrator must see without opening the log: standard error
// (the service manager's journal) and the event log.
void needsAPerson(const std::string& text) {
    LOG_ConsolePrintf(stderr, "quelmarin: %s\n", text.c_str());
    fflush(stderr);
    EVENT_Report(EventId::RequestsBlocked, "%s", text.c_str());
}

// The leases found lost: the input directory is left until it comes back,
// a lost working directory ends the loop. False when it is to end.
bool dealWith(Client& client, const std::vector<InstanceLock::Loss>& losses) {
    GuardState& guards = client.loop.Guards;
    InputLockState& input = client.loop.InputLock;
    for (const InstanceLock::Loss& loss : losses) {
        const std::string shown = FILE_DisplayPath(loss.directory);
        if (loss.directory == client.settings.WorkingDirectory) {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_Process directorio de trabajo [%s] perdido: %s; otro cliente "
                      "puede estar atendiendolo. Saliendo sin tomar mas pedidos",
                      shown.c_str(), loss.detail.c_str());
            needsAPerson("working directory [" + shown + "] lost: " + loss.detail +
                         "; another client may be using it; stopping (exit status " +
                         std::to_string(kExitLostDirectory) +
                         ": started again, the client waits while the other one runs)");
            writeNote(client, true, loss.directory, loss.detail);
            guards.ExitStatus = kExitLostDirectory;
            continue;
        }
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process directorio de entrada [%s] perdido: %s; otro cliente puede "
                  "estar atendiendolo: no se toman sus pedidos hasta recuperarlo",
                  shown.c_str(), loss.detail.c_str());
        needsAPerson("input directory [" + shown + "] lost: " + loss.detail +
                     "; another client may be serving it; no request is taken from it until "
                     "it is this client's again");
        writeNote(client, false, loss.directory, loss.detail);
        input.State = InputLockState::Status::Waiting;
        input.ReportedHolder = -1;
        input.Tries = 0;
        input.RetryAt = {};
    }
    return guards.ExitStatus == 0;
}

}  // namespace

void Quelmarin_GuardsStarted(Client& client) {
    GuardState& guards = client.loop.Guards;
    guards.InputSeen = directoryIdentity(client.settings.RootPathIn);
    guards.OutputSeen = directoryIdentity(client.settings.RootPathOut);
    guards.WorkDirSeen = directoryIdentity(client.settings.WorkingDirectory);
}

bool Quelmarin_GuardStep(Client& client, int* exitStatus) {
    GuardState& guards = client.loop.Guards;
    InputLockState& input = client.loop.InputLock;
    const Settings& settings = client.settings;
    if (guards.ExitStatus == 0 && input.Lock != nullptr) {
        // The working directory is entered once: a path that names another
        // directory now (a share mounted there) leaves this client on the
        // old one, beside whichever client uses the new one.
        const std::string workDirNow = std::filesystem::path(settings.WorkDir).is_absolute()
                                           ? directoryIdentity(settings.WorkDir)
                                           : "";
        if (!workDirNow.empty() && workDirNow != guards.WorkDirSeen) {
            dealWith(client, {{settings.WorkingDirectory,
                               "[" + settings.WorkDir + "] names another directory now"}});
        } else {
            dealWith(client, input.Lock->CheckLeases());
        }
    }
    if (guards.ExitStatus == 0 && input.Lock != nullptr &&
        input.Lock->Holds(settings.WorkingDirectory)) {
        // Its lock file deleted (a clean-up of the directory), the working
        // directory is locked again here, as the input directory is by its
        // step: left without, its lease would no longer be renewed, and a
        // client elsewhere would take the directory over beside this one.
        // Held all along, this costs a look at the lock file.
        long holder = 0;
        int error = 0;
        switch (input.Lock->Take(settings.WorkingDirectory, &holder, &error)) {
            case InstanceLock::Result::Taken:
            case InstanceLock::Result::Unavailable:  // tried again at the next pass
                break;
            case InstanceLock::Result::HeldElsewhere:
            case InstanceLock::Result::Watching:
                dealWith(client, {{settings.WorkingDirectory,
                                   "its lock file was deleted, and another client holds it now (" +
                                       input.Lock->Detail() + ")"}});
                break;
        }
    }
    if (guards.ExitStatus == 0) {
        // The input or output directory appeared, or another one is at its
        // path: the start-up refusals are looked at again before any
        // request is taken, and the watch follows the directory there now.
        const std::string in = directoryIdentity(settings.RootPathIn);
        const std::string out = directoryIdentity(settings.RootPathOut);
        if (in != guards.InputSeen || out != guards.OutputSeen) {
            if (in != guards.InputSeen && !guards.InputSeen.empty() && !in.empty() &&
                client.loop.WatchStarted && !client.loop.Watch.Broken) {
                client.loop.Watch.Broken = true;
                client.loop.Watch.RetryAt = {};
            }
            guards.InputSeen = in;
            guards.OutputSeen = out;
            const std::string problem = in.empty() ? "" : Quelmarin_DirectoriesProblem(settings);
            if (!problem.empty()) {
                LOG_Write(LOG_ERROR, "Quelmarin_Process %s; saliendo", problem.c_str());
                needsAPerson(problem + "; stopping");
                writeNote(client, true, settings.RootPathIn, problem);
                guards.ExitStatus = -1;
            }
        }
    }
    if (guards.ExitStatus != 0) {
        *exitStatus = guards.ExitStatus;
        return false;
    }
    if (guards.NoteWritten && input.State == InputLockState::Status::Held) {
        Quelmarin_ClearGuardNote(settings.WorkingDirectory);
        guards.NoteWritten = false;
    }
    return true;
}

bool Quelmarin_GuardsHold(Client& client) {
    InputLockState& input = client.loop.InputLock;
    if (input.Lock == nullptr) {
        return true;
    }
    const std::vector<InstanceLock::Loss> losses = input.Lock->CheckLeases();
    if (losses.empty()) {
        return true;
    }
    dealWith(client, losses);
    client.loop.WakeNoLaterThan(std::chrono::steady_clock::now());
    return false;
}

GuardNote Quelmarin_ReadGuardNote(const std::string& workingDirectory) {
    GuardNote note;
    std::vector<std::string> lines;
    if (!FILE_ReadLines(notePath(workingDirectory), lines)) {
        return note;
    }
    for (const std::string& line : lines) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "pid") {
            note.pid = strtol(value.c_str(), nullptr, 10);
        } else if (key == "host") {
            note.host = value;
        } else if (key == "since") {
            note.since = strtoll(value.c_str(), nullptr, 10);
        } else if (key == "action") {
            note.stopped = value == "stopped";
            note.present = value == "stopped" || value == "waiting";
        } else if (key == "directory") {
            note.directory = value;
        } else if (key == "reason") {
            note.reason = value;
        }
    }
    return note;
}

void Quelmarin_ClearGuardNote(const std::string& workingDirectory) {
    if (::unlink(notePath(workingDirectory).c_str()) == 0) {
        FILE_SyncDirectory(workingDirectory);
    }
}
