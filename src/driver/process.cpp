// The processing loop. Each pass runs, in this order: the queue step
// (keep-alive and forwarding, only while the queue file exists), the stop
// step (the stop file in RootPathIn), the scan (one request file per terminal
// slot) and the wait for a change in RootPathIn. The directory watch starts
// in the first pass, just before its scan, and lasts until shutdown.
//
// Before all that, every pass first delivers the responses kept waiting for
// the output directory (oldest first), so that none is overtaken by a newer
// response of the same name; while any is waiting, the wait is bounded by
// its back-off. Then the guards (driver/guards.h) are looked at, before the
// queue step, so that a client that lost its working directory to another
// one never forwards the queue that one now forwards.
//
// While the queue file exists, the wait lasts no longer than until the next
// keep-alive or forwarding is due, whatever WaitTimeout says.
//
// Invariants: the loop returns only between two requests, after a deleted
// stop file or a stop signal; a scan that has begun is finished unless a stop
// signal arrives, and then only the requests not yet begun are left. A pass
// that took a file for every slot and saw one of them leave skips the wait:
// more files may be waiting, and nothing else might wake the loop for them.
// No wait is shorter than kLeastWait, and a watch that failed or was lost is
// started again at the beginning of a pass once its back-off has run out, so
// that the scan of that pass takes what the directory holds at once.
#include "driver/process.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include "driver/guards.h"
#include "driver/metrics_file.h"
#include "driver/signals.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "intake/answered_files.h"
#include "intake/request_scan.h"
#include "intake/set_aside.h"
#include "log/console.h"
#include "log/event_log.h"
#include "log/local_time.h"
#include "log/log.h"
#include "workdir/queue.h"

ClientCallees Quelmarin_DefaultCallees() {
    ClientCallees callees;
    callees.ProcessRequest = [](Client&, int, const std::string&, ProcessClock::time_point,
                                int64_t&) {};
    callees.MensajeDeVida = [](Client&) {};
    callees.EnviarRecetasPreautorizadas = [](Client&) { return -1; };
    callees.Now = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    return callees;
}

uint32_t Quelmarin_ChangeFilter(uint16_t waitMode) {
    switch (waitMode) {
        case 1:
            return kWatchFileName;
        case 2:
            return kWatchFileName | kWatchLastWrite;
        case 3:
            return kWatchFileName | kWatchAttributes | kWatchLastWrite;
        default:
            return kWatchLastWrite;
    }
}

namespace {

// Logs why a file of the loop's own (queue or stop file) could not be
// deleted; causes other than these two are not reported.
void logDeleteFailure(int error, const char* fileName) {
    if (error == ENOENT) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process borrando archivo %s, ubicacion erronea", fileName);
    } else if (error == EACCES || error == EPERM) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process borrando archivo %s, no pudo accederlo%s", fileName,
                  FILE_HeldByAnother(error) ? ": en uso por otro programa" : "");
    }
}

bool stopSignalled() {
    int signal = Quelmarin_StopSignal();
    if (signal == 0) {
        return false;
    }
    LOG_Write(LOG_WARNING,
              "Quelmarin_Process recibio se\xf1"
              "al %d. Saliendo...",
              signal);
    LOG_Write(LOG_DEBUG, "Quelmarin_Process Exit");
    return true;
}

void queueStep(Client& client) {
    if (!QUEUE_Exists(client.settings.WorkingDirectory)) {
        return;
    }
    const Settings& settings = client.settings;
    LoopState& loop = client.loop;
    int64_t now = client.callees.Now();
    int64_t sinceForwarding = now - loop.ForwardingClock;
    int64_t sinceKeepAlive = now - loop.KeepAliveClock;
    LOG_Write(LOG_DEBUG, "Quelmarin_Process transcurrieron %d segundos",
              static_cast<int>(sinceForwarding));

    if (sinceKeepAlive >= settings.KeepAliveInterval && settings.KeepAliveInterval != -1) {
        LOG_Write(LOG_INFO,
                  "Quelmarin_Process enviando se\xf1"
                  "al de vida");
        LOG_ConsolePrintf(stdout,
                          "Paso %f segundos :Eviando se\xf1"
                          "al de vida desde el client\n",
                          static_cast<double>(sinceKeepAlive));
        fflush(stdout);
        client.callees.MensajeDeVida(client);
        loop.KeepAliveClock = client.callees.Now();
    }

    if (sinceForwarding >= settings.ForwardPeriod && settings.KeepAliveInterval != -1) {
        LOG_Write(LOG_DEBUG,
                  "Quelmarin_Process ha transcurrido el plazo, intentar enviar las preautorizadas");
        // A drained queue is removed by the forwarding itself.
        client.callees.EnviarRecetasPreautorizadas(client);
        // The next attempt comes one period later, whatever this one did.
        loop.ForwardingClock = client.callees.Now();
    }
}

// While authorizations are queued, the wait ends when the next keep-alive or
// forwarding is due, so that a quiet input directory delays neither by more
// than the loop takes to come round: the queue's clocks, not WaitTimeout,
// set their pace. A keep-alive interval or forwarding period of 0 means one
// with every pass and asks for no wake of its own (it would spin the loop,
// connecting to the gateway at every turn).
void wakeForQueue(Client& client) {
    const Settings& settings = client.settings;
    if (settings.KeepAliveInterval == -1 || !QUEUE_Exists(settings.WorkingDirectory)) {
        return;
    }
    LoopState& loop = client.loop;
    std::optional<int64_t> due;
    if (settings.ForwardPeriod > 0) {
        due = loop.ForwardingClock + settings.ForwardPeriod;
    }
    if (settings.KeepAliveInterval > 0) {
        const int64_t keepAlive = loop.KeepAliveClock + settings.KeepAliveInterval;
        due = due ? std::min(*due, keepAlive) : keepAlive;
    }
    if (!due) {
        return;
    }
    // The clocks count whole seconds: a step falls due as its second
    // begins, which is that many seconds after the start of this one.
    const auto now = std::chrono::steady_clock::now();
    const auto intoThisSecond =
        now.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    const int64_t left = std::max<int64_t>(0, *due - client.callees.Now());
    loop.WakeNoLaterThan(now - intoThisSecond + std::chrono::seconds(left));
}

// True when the stop file was found and deleted.
bool stopStep(const std::string& stopPath) {
    if (access(stopPath.c_str(), F_OK) != 0) {
        return false;
    }
    LOG_Write(LOG_WARNING, "Quelmarin_Process encontro archivo de stop. Saliendo...");
    if (unlink(stopPath.c_str()) == 0) {
        LOG_Write(LOG_DEBUG, "Quelmarin_Process Exit");
        return true;
    }
    // A stop file that cannot be deleted does not stop the client.
    logDeleteFailure(errno, kStopFileName);
    return false;
}

bool isReadable(const std::string& path) {
#ifdef _WIN32
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Whether the next scan would take this file again.
bool stillWaiting(Client& client, const std::string& path, const std::string& name) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !client.passedOver.Skips(name, info);
}

// Files passed over are looked at again after their back-off even when the
// directory watch does not report their changes.
void lookAgainSoon(Client& client) {
    if (auto next = client.passedOver.NextLook()) {
        client.loop.WakeNoLaterThan(*next);
    }
}

// The watchdog's "still moving", when due; the next wait ends in time for
// the one after.
void feedWatchdog(Client& client) {
    if (auto due = client.notifier.FeedWatchdog()) {
        client.loop.WakeNoLaterThan(*due);
    }
}

// Runs the slots; true when the next pass should start without waiting.
bool scanStep(Client& client) {
    const Settings& settings = client.settings;
    const size_t slots = settings.Terminals.size();
    if (slots == 0) {
        return false;
    }
    Quelmarin_SetAsideStaleFiles(client.settings.RootPathIn, client.settings.SetAsideAfter,
                                 client.passedOver);
    // The first files in name order are those the slots would find one after
    // the other, as each processed file leaves the directory. The directory
    // is read again only when the watch saw a name appear (or cannot tell).
    std::vector<std::string> names = client.pending.Take(
        settings.RootPathIn, slots, client.passedOver, FILE_DirTakeNewNames() != 0);
    Quelmarin_ForgetUnmarkedAnswered(client.settings.WorkingDirectory, client.answeredFiles,
                                     client.passedOver);
    size_t found = 0;
    bool someLeft = false;
    for (size_t slot = 0; slot < slots; ++slot) {
        if (slot >= names.size()) {
            // The slots left find no file; the loop looks at signals next.
            client.request.FileName.clear();
            break;
        }
        if (slot > 0) {
            feedWatchdog(client);
            Quelmarin_DeliverSignals();
            if (Quelmarin_StopSignal() != 0) {
                lookAgainSoon(client);
                return false;
            }
        }
        ProcessClock::time_point slotStart = ProcessClock::now();
        client.request.FileName.clear();
        const std::string& name = names[slot];
        std::string path = FILE_JoinPath({settings.RootPathIn, name});
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;  // gone since the directory was read
        }
        LOG_ConsolePrintf(stdout, "File name: %s\n", name.c_str());
        fflush(stdout);
        client.request.FileName = name;
        ++found;
        if (!isReadable(path)) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile
            }
            // Tried again after a short back-off, and meanwhile left alone so
            // that it does not hold back the files behind it.
            Quelmarin_PassOverLockedFile(client.settings.RootPathIn, client.passedOver, name, info,
                                         errno);
            someLeft = true;
            continue;
        }
        // A client whose lease was taken takes no more requests.
        if (!Quelmarin_GuardsHold(client)) {
            client.request.FileName.clear();
            client.pending.GiveBack(name);
            lookAgainSoon(client);
            return false;
        }
        client.callees.ProcessRequest(client, static_cast<int>(slot), name, slotStart,
                                      client.loop.KeepAliveClock);
        if (stillWaiting(client, path, name)) {
            client.pending.GiveBack(name);  // the next pass takes it again, in its place
        } else {
            someLeft = true;
        }
    }
    lookAgainSoon(client);
    return found == slots && someLeft;
}

// Whether a held response keeps the loop from taking requests; said once
// when it begins and once when it ends.
bool heldBack(Client& client) {
    const bool holding = client.pendingResponses.Holding();
    if (holding != client.loop.HeldBack) {
        client.loop.HeldBack = holding;
        if (holding) {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_Process no se toman recetas: una respuesta espera lugar donde "
                      "grabarse");
        } else {
            LOG_Write(LOG_WARNING, "Quelmarin_Process se vuelven a tomar recetas");
        }
    }
    return holding;
}

// The shortest wait of an idle pass, so that a WaitTimeout of 0 (or a
// wake-up asked for now) paces the loop instead of spinning it.
constexpr std::chrono::milliseconds kLeastWait{100};
// The back-off between attempts to start a watch that failed.
constexpr std::chrono::milliseconds kWatchFirstBackoff{1000};
constexpr std::chrono::milliseconds kWatchLongestBackoff{60000};
// Failures in a row with the same reason are summarised this often.
constexpr std::chrono::minutes kWatchReportEvery{10};

// The back-off after `failures` failures in a row: doubling from a second,
// bounded by a minute and by WaitTimeout (but never below kLeastWait).
std::chrono::milliseconds watchBackoff(int failures, int32_t waitTimeout) {
    std::chrono::milliseconds bound = kWatchLongestBackoff;
    if (waitTimeout >= 0) {
        bound = std::min(bound, std::max(kLeastWait, std::chrono::milliseconds(waitTimeout)));
    }
    const int doublings = std::clamp(failures - 1, 0, 6);
    return std::min(bound, kWatchFirstBackoff * (1 << doublings));
}

// A start of the watch failed, or the watch was lost (`lost`): logs it,
// naming the directory and the system's reason (failures in a row with the
// same reason are summarised), and sets when the next start comes.
void watchFailed(Client& client, bool lost) {
    WatchHealth& health = client.loop.Watch;
    const std::string& directory = client.settings.RootPathIn;
    const std::string reason = FILE_DirLastError();
    const auto now = std::chrono::steady_clock::now();
    health.Broken = true;
    ++health.Failures;
    // After a loss the directory of that name may already be back: at once.
    const std::chrono::milliseconds delay =
        lost && health.Failures == 1 ? std::chrono::milliseconds(0)
                                     : watchBackoff(health.Failures, client.settings.WaitTimeout);
    health.RetryAt = now + delay;
    if (lost) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process se perdio la vigilancia del directorio [%s]: %s",
                  directory.c_str(), reason.c_str());
    } else if (health.Failures == 1 || reason != health.LastReason) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process no se puede vigilar el directorio [%s]: %s; nuevo intento "
                  "en %d ms",
                  directory.c_str(), reason.c_str(), static_cast<int>(delay.count()));
    } else if (now - health.LastReport >= kWatchReportEvery) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process el directorio [%s] sigue sin vigilancia: %s (%d intentos "
                  "fallidos); nuevo intento en %d ms",
                  directory.c_str(), reason.c_str(), health.Failures,
                  static_cast<int>(delay.count()));
    } else {
        return;  // summarised later
    }
    health.LastReport = now;
    health.LastReason = reason;
}

// Whether `directory` is there (as a directory or anything else).
bool exists(const std::string& directory) {
    struct stat info;
    return stat(directory.c_str(), &info) == 0;
}

// Another client holds the input directory's lock: its requests are left to
// it until the next try.
void leaveToOtherClient(Client& client, long holder) {
    InputLockState& state = client.loop.InputLock;
    state.State = InputLockState::Status::Waiting;
    if (holder != state.ReportedHolder) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process otro cliente (PID %ld) atiende el directorio [%s]; no se "
                  "toman sus pedidos",
                  holder, FILE_DisplayPath(client.settings.RootPathIn).c_str());
        state.ReportedHolder = holder;
    }
}

}  // namespace

bool Quelmarin_InputLockStep(Client& client) {
    InputLockState& state = client.loop.InputLock;
    // A lock file deleted (its directory's deletion begins with it) is
    // closed at once, and the directory locked again once it is there.
    if (state.Lock != nullptr && state.Lock->CheckLost() &&
        state.State == InputLockState::Status::Held) {
        state.Recheck = true;
    }
    if (state.Lock == nullptr || state.State == InputLockState::Status::Unprotected ||
        (state.State == InputLockState::Status::Held && !state.Recheck)) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool waiting = state.State == InputLockState::Status::Waiting;
    const std::string& directory = client.settings.RootPathIn;
    // While another client holds it, only once the back-off has run out; a
    // missing directory costs a failed look-up, tried at every pass.
    if (waiting && state.ReportedHolder != -1 && now < state.RetryAt) {
        client.loop.WakeNoLaterThan(state.RetryAt);
        return false;
    }
    state.Recheck = false;
    long holder = 0;
    int error = 0;
    switch (state.Lock->Take(directory, &holder, &error)) {
        case InstanceLock::Result::Taken:
            if (waiting) {
                LOG_Write(LOG_INFO,
                          "Quelmarin_Process directorio de entrada [%s] bloqueado por este "
                          "cliente; se toman sus pedidos",
                          FILE_DisplayPath(directory).c_str());
            }
            state.State = InputLockState::Status::Held;
            state.ReportedHolder = -1;
            state.Tries = 0;
            return true;
        case InstanceLock::Result::HeldElsewhere:
            leaveToOtherClient(client, holder);
            break;
        case InstanceLock::Result::Watching:
            // Another machine's lease: looked at again within its renewal
            // period, until it is seen changing or left unchanged its life.
            if (!waiting || state.ReportedHolder != holder) {
                LOG_Write(LOG_ERROR,
                          "Quelmarin_Process el directorio [%s] tiene la concesion de otro "
                          "cliente (%s); no se toman sus pedidos mientras se observa si sigue "
                          "activo",
                          FILE_DisplayPath(directory).c_str(), state.Lock->Detail().c_str());
            }
            state.State = InputLockState::Status::Waiting;
            state.ReportedHolder = holder;
            state.RetryAt = now + std::min<std::chrono::milliseconds>(
                                      state.Lock->Timing().renew / 4, std::chrono::seconds(1));
            client.loop.WakeNoLaterThan(state.RetryAt);
            return false;
        case InstanceLock::Result::Unavailable:
            if (!waiting) {
                return true;  // held all along, under the same name
            }
            if (exists(directory) && !client.settings.NoLock) {
                // Taken without its lock, a second client could take the
                // same requests: left alone until the lock can be taken.
                if (state.Tries == 0) {
                    LOG_Write(LOG_ERROR,
                              "Quelmarin_Process no se pudo bloquear el directorio [%s]: %s; no "
                              "se toman sus pedidos hasta poder bloquearlo",
                              FILE_DisplayPath(directory).c_str(), state.Lock->Detail().c_str());
                }
                break;
            }
            if (exists(directory)) {
                LOG_Write(LOG_WARNING,
                          "Quelmarin_Process no se pudo bloquear el directorio [%s]: %s; se "
                          "toman sus pedidos sin bloqueo",
                          FILE_DisplayPath(directory).c_str(), strerror(error));
                state.State = InputLockState::Status::Unprotected;
                return true;
            }
            break;
    }
    ++state.Tries;
    state.RetryAt = now + watchBackoff(state.Tries, client.settings.WaitTimeout);
    client.loop.WakeNoLaterThan(state.RetryAt);
    return false;
}

namespace {

// Starts the directory watch: before the first scan rather than at the first
// wait, since a request arriving while the first scan runs must end the
// first wait, which could otherwise last the whole WaitTimeout; and again
// before the scan of the first pass once a failed or lost watch is due for
// another attempt, so that what the directory holds is taken at once.
void startWatch(Client& client) {
    LoopState& loop = client.loop;
    WatchHealth& health = loop.Watch;
    if (loop.WatchStarted &&
        !(health.Broken && std::chrono::steady_clock::now() >= health.RetryAt)) {
        return;
    }
    const bool first = !loop.WatchStarted;
    loop.WatchStarted = true;
    loop.ChangeFilter = Quelmarin_ChangeFilter(client.settings.WaitMode);
#ifdef _WIN32
    // Files are mostly handed over by rename, and stop files are made empty:
    // the last-write changes alone would miss both.
    loop.ChangeFilter |= kWatchFileName | kWatchAttributes | kWatchLastWrite;
#endif
    if (FILE_DirWaitFirst(client.settings.RootPathIn.c_str(), 0, loop.ChangeFilter) == -1) {
        if (first) {
            LOG_Write(LOG_ERROR, "Quelmarin_Process FILE_DirWaitFirst");
        }
        watchFailed(client, false);
        return;
    }
    if (health.Broken) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process vigilando de nuevo el directorio [%s] tras %d fallos",
                  client.settings.RootPathIn.c_str(), health.Failures);
        health.Broken = false;
        // A directory made again: its lock is looked at again before its
        // requests are taken (another client may have locked the new one).
        if (loop.InputLock.State == InputLockState::Status::Held) {
            loop.InputLock.Recheck = true;
        }
    }
}

// WaitTimeout, shortened to what is left until the loop asked to wake up
// (negative: no limit), and never below kLeastWait. Clears the request.
int32_t nextWaitMs(LoopState& loop, int32_t waitTimeout) {
    int32_t wait = waitTimeout;
    if (loop.WakeBy) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*loop.WakeBy -
                                                                 std::chrono::steady_clock::now())
                        .count();
        loop.WakeBy.reset();
        int32_t wake = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
        wait = waitTimeout < 0 ? wake : std::min(waitTimeout, wake);
    }
    return wait < 0 ? wait : std::max(wait, static_cast<int32_t>(kLeastWait.count()));
}

// The number of records waiting in the queue, 0 without one; read again only
// when the file changed.
size_t queueLength(LoopState& loop, const std::string& workDir) {
    struct stat info;
    if (stat(QUEUE_Path(workDir).c_str(), &info) != 0) {
        loop.QueueSeen = {};
        return 0;
    }
    if (info.st_size == loop.QueueSeen.Size && info.st_mtime == loop.QueueSeen.Modified) {
        return loop.QueueSeen.Lines;
    }
    std::vector<std::string> lines;
    QUEUE_ReadLines(workDir, lines);
    loop.QueueSeen.Size = info.st_size;
    loop.QueueSeen.Modified = info.st_mtime;
    loop.QueueSeen.Lines = QUEUE_CountRecords(lines);
    return loop.QueueSeen.Lines;
}

// The service manager's status line, after each pass.
void reportStatus(Client& client) {
    if (!client.notifier.Active()) {
        return;
    }
    LoopState& loop = client.loop;
    const std::string contact =
        loop.LastGatewayContact == 0
            ? "nunca"
            : LOG_FormatLocalTime(loop.LastGatewayContact, "%Y/%m/%d %H:%M:%S");
    char status[256];
    snprintf(status, sizeof status,
             "STATUS=Respuestas: %llu; en cola: %zu; ultimo contacto con el gateway: %s%s%s",
             static_cast<unsigned long long>(loop.Answered),
             queueLength(loop, client.settings.WorkingDirectory), contact.c_str(),
             loop.Watch.Broken ? "; sin vigilancia del directorio de entrada" : "",
             loop.InputLock.State == InputLockState::Status::Waiting
                 ? "; directorio de entrada sin bloquear: no se toman pedidos"
                 : "");
    client.notifier.Send(status);
}

void waitStep(Client& client) {
    LoopState& loop = client.loop;
    ++loop.Waits;
    if (loop.Watch.Broken) {
        loop.WakeNoLaterThan(loop.Watch.RetryAt);
    }
    const int32_t timeout = nextWaitMs(loop, client.settings.WaitTimeout);
    if (loop.Watch.Broken) {
        Quelmarin_Sleep(timeout);  // until the next attempt to start the watch
        return;
    }
    if (FILE_DirWaitNext(timeout) == -1) {
        watchFailed(client, true);
        return;
    }
    loop.Watch.Failures = 0;
}

}  // namespace

int Quelmarin_Process(Client& client) {
    const Settings& settings = client.settings;
    LoopState& loop = client.loop;
    LOG_Write(LOG_INFO, "Quelmarin_Process Entry");
    loop.ForwardingClock = client.callees.Now();
    loop.KeepAliveClock = loop.ForwardingClock;
    loop.WatchStarted = false;
    const std::string stopPath = FILE_JoinPath({settings.RootPathIn, kStopFileName});

    for (;;) {
        Quelmarin_DeliverSignals();
        if (stopSignalled()) {
            client.journal.Checkpoint();
            return 0;
        }
        // SIGHUP asks for it on POSIX; on Windows each pass looks whether
        // the log file was renamed away (a failed reopening is tried again
        // at the next pass, the lines going to the old file meanwhile).
        const bool reopenAsked = Quelmarin_TakeReopenRequest();
        if ((reopenAsked || LOG_Rotated()) && (LOG_Reopen() || reopenAsked)) {
            LOG_Write(LOG_INFO, "Quelmarin_Process archivo de log reabierto");
        }
        client.pendingResponses.Deliver(loop);
        feedWatchdog(client);
        // Forwarding reads the queue the answered requests wrote: their
        // journal entries are closed on disk first.
        client.journal.Checkpoint();
        // The guards first: a client whose working directory is another
        // client's now does not forward that one's queue.
        if (int status = 0; !Quelmarin_GuardStep(client, &status)) {
            client.journal.Checkpoint();
            return status;
        }
        queueStep(client);
        if (stopStep(stopPath)) {
            client.journal.Checkpoint();
            return 0;
        }
        startWatch(client);
        // No request is taken from an input directory another client may
        // hold, nor while a response waits for room.
        bool noWait = !heldBack(client) && Quelmarin_InputLockStep(client) && scanStep(client);
        reportStatus(client);
        Quelmarin_MetricsStep(client);
        feedWatchdog(client);
        Quelmarin_DeliverSignals();
        if (!noWait && Quelmarin_StopSignal() == 0) {
            // Idle: what the last requests did is made durable now rather
            // than by the next request's claim.
            client.journal.Checkpoint();
            // Responses kept during the scan are tried again within the back-off.
            client.pendingResponses.ScheduleWake(loop);
            wakeForQueue(client);
            waitStep(client);
        }
    }
}
