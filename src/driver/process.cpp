// The processing loop. Each pass runs, in this order: the queue step
// (keep-alive and forwarding, only while the queue file exists), the stop
// step (the stop file in RootPathIn), the scan (one request file per terminal
// slot) and the wait for a change in RootPathIn. The directory watch starts
// in the first pass, just before its scan, and lasts until shutdown.
//
// Invariants: the loop returns only between two requests, after a deleted
// stop file or a stop signal; a scan that has begun is finished unless a stop
// signal arrives, and then only the requests not yet begun are left. A pass
// that took a file for every slot and saw one of them leave skips the wait:
// more files may be waiting, and nothing else might wake the loop for them.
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

#include "driver/request_files.h"
#include "driver/signals.h"
#include "file/file.h"
#include "log/log.h"

namespace {

// Windows keeps modification times in whole seconds in struct stat.
struct timespec modifiedTime(const struct stat& info) {
#ifdef _WIN32
    return {info.st_mtime, 0};
#else
    return info.st_mtim;
#endif
}

}  // namespace

bool PassedOverFiles::unchanged(const Stamp& stamp, const struct stat& info) {
    const struct timespec modified = modifiedTime(info);
    return stamp.size == info.st_size && stamp.modified.tv_sec == modified.tv_sec &&
           stamp.modified.tv_nsec == modified.tv_nsec;
}

void PassedOverFiles::backOff(Stamp& stamp, TimePoint now) {
    const auto bound = stamp.reason == Reason::Locked ? kRetryLockedBound : kLookAgainBound;
    stamp.backOff = std::min(stamp.backOff * 2, bound);
    stamp.lookAt = now + stamp.backOff;
}

bool PassedOverFiles::Mark(const std::string& directory, const std::string& name, TimePoint now) {
    struct stat info;
    if (stat(FILE_JoinPath({directory, name}).c_str(), &info) != 0) {
        return false;
    }
    Mark(name, info, Reason::Unusable, now);
    return true;
}

bool PassedOverFiles::Mark(const std::string& name, const struct stat& info, Reason reason,
                           TimePoint now) {
    auto mark = marks_.find(name);
    if (mark != marks_.end() && mark->second.reason == reason) {
        Stamp& stamp = mark->second;
        if (reason == Reason::Locked) {
            // Still locked: the next try comes later, up to the bound.
            backOff(stamp, now);
            stamp.size = info.st_size;
            stamp.modified = modifiedTime(info);
            return false;
        }
        if (unchanged(stamp, info)) {
            return false;  // it keeps the time of its first mark
        }
    }
    marks_[name] = Stamp{info.st_size, modifiedTime(info), now,
                         reason,       kLookAgainFirst,    now + kLookAgainFirst};
    return true;
}

std::optional<PassedOverFiles::Reason> PassedOverFiles::ReasonOf(const std::string& name) const {
    auto mark = marks_.find(name);
    if (mark == marks_.end()) {
        return std::nullopt;
    }
    return mark->second.reason;
}

std::vector<std::string> PassedOverFiles::MarkedBefore(TimePoint cutoff, Reason reason) const {
    std::vector<std::string> names;
    for (const auto& [name, stamp] : marks_) {
        if (stamp.reason == reason && stamp.since <= cutoff) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> PassedOverFiles::TakeLongLocked(TimePoint cutoff) {
    std::vector<std::string> names;
    for (auto& [name, stamp] : marks_) {
        if (stamp.reason == Reason::Locked && stamp.since <= cutoff && !stamp.reportedLong) {
            stamp.reportedLong = true;
            names.push_back(name);
        }
    }
    return names;
}

std::optional<PassedOverFiles::TimePoint> PassedOverFiles::NextLook(TimePoint now) {
    std::optional<TimePoint> next;
    for (auto& [name, stamp] : marks_) {
        if (stamp.lookAt <= now) {
            backOff(stamp, now);
        }
        if (!next || stamp.lookAt < *next) {
            next = stamp.lookAt;
        }
    }
    return next;
}

bool PassedOverFiles::Skips(const std::string& name, const struct stat& info, TimePoint now) {
    auto mark = marks_.find(name);
    if (mark == marks_.end()) {
        return false;
    }
    const Stamp& stamp = mark->second;
    if (stamp.reason == Reason::Locked) {
        // Kept while it is tried again, so that it is reported only once.
        return unchanged(stamp, info) && now < stamp.lookAt;
    }
    if (unchanged(stamp, info)) {
        return true;
    }
    marks_.erase(mark);
    return false;
}

std::vector<std::string> PassedOverFiles::MarkedNames() const {
    std::vector<std::string> names;
    names.reserve(marks_.size());
    for (const auto& mark : marks_) {
        names.push_back(mark.first);
    }
    return names;
}

void PassedOverFiles::KeepOnly(const std::vector<std::string>& present) {
    std::map<std::string, Stamp> kept;
    for (const std::string& name : present) {
        auto mark = marks_.find(name);
        if (mark != marks_.end()) {
            kept.insert(*mark);
        }
    }
    marks_ = std::move(kept);
}

ClientCallees Quelmarin_DefaultCallees() {
    ClientCallees callees;
    callees.ProcessRequest = [](Client&, int, const std::string&, ProcessClock::time_point,
                                int64_t&) {};
    callees.MensajeDeVida = [](Client&) {};
    callees.EnviarRecetasPreautorizadas = [](Client&) { return -1; };
    callees.Now = [] { return static_cast<int64_t>(time(nullptr)); };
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

bool isRequestFileName(const char* name) {
    size_t length = strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".xml") == 0;
}

// Logs why a file of the loop's own (queue or stop file) could not be
// deleted; causes other than these two are not reported.
void logDeleteFailure(int error, const char* fileName) {
    if (error == ENOENT) {
        LOG_Write(17, "Quelmarin_Process borrando archivo %s, ubicacion erronea", fileName);
    } else if (error == EACCES || error == EPERM) {
        LOG_Write(17, "Quelmarin_Process borrando archivo %s, no pudo accederlo", fileName);
    }
}

bool stopSignalled() {
    int signal = Quelmarin_StopSignal();
    if (signal == 0) {
        return false;
    }
    LOG_Write(37,
              "Quelmarin_Process recibio se\xf1"
              "al %d. Saliendo...",
              signal);
    LOG_Write(77, "Quelmarin_Process Exit");
    return true;
}

void queueStep(Client& client, const std::string& queuePath) {
    if (access(queuePath.c_str(), F_OK) != 0) {
        return;
    }
    const Settings& settings = client.settings;
    LoopState& loop = client.loop;
    int64_t now = client.callees.Now();
    int64_t sinceForwarding = now - loop.ForwardingClock;
    int64_t sinceKeepAlive = now - loop.KeepAliveClock;
    LOG_Write(77, "Quelmarin_Process transcurrieron %d segundos",
              static_cast<int>(sinceForwarding));

    if (sinceKeepAlive >= settings.KeepAliveInterval && settings.KeepAliveInterval != -1) {
        LOG_Write(57,
                  "Quelmarin_Process enviando se\xf1"
                  "al de vida");
        printf(
            "Paso %f segundos :Eviando se\xf1"
            "al de vida desde el client\n",
            static_cast<double>(sinceKeepAlive));
        fflush(stdout);
        client.callees.MensajeDeVida(client);
        loop.KeepAliveClock = client.callees.Now();
    }

    if (sinceForwarding >= settings.ForwardPeriod && settings.KeepAliveInterval != -1) {
        LOG_Write(77,
                  "Quelmarin_Process ha transcurrido el plazo, intentar enviar las preautorizadas");
        if (client.callees.EnviarRecetasPreautorizadas(client) != -1 &&
            unlink(queuePath.c_str()) != 0) {
            logDeleteFailure(errno, kQueueFileName);
        }
        // The next attempt comes one period later, whatever this one did.
        loop.ForwardingClock = client.callees.Now();
    }
}

// True when the stop file was found and deleted.
bool stopStep(const std::string& stopPath) {
    if (access(stopPath.c_str(), F_OK) != 0) {
        return false;
    }
    LOG_Write(37, "Quelmarin_Process encontro archivo de stop. Saliendo...");
    if (unlink(stopPath.c_str()) == 0) {
        LOG_Write(77, "Quelmarin_Process Exit");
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

// Runs the slots; true when the next pass should start without waiting.
bool scanStep(Client& client) {
    const Settings& settings = client.settings;
    const size_t slots = settings.Terminals.size();
    if (slots == 0) {
        return false;
    }
    Quelmarin_SetAsideStaleFiles(client);
    // The first files in name order are those the slots would find one after
    // the other, as each processed file leaves the directory. The directory
    // is read again only when the watch saw a name appear (or cannot tell).
    std::vector<std::string> names = client.pending.Take(
        settings.RootPathIn, slots, client.passedOver, FILE_DirTakeNewNames() != 0);
    size_t found = 0;
    bool someLeft = false;
    for (size_t slot = 0; slot < slots; ++slot) {
        if (slot >= names.size()) {
            // The slots left find no file; the loop looks at signals next.
            client.request.FileName.clear();
            break;
        }
        if (slot > 0) {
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
        printf("File name: %s\n", name.c_str());
        fflush(stdout);
        client.request.FileName = name;
        ++found;
        if (!isReadable(path)) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile
            }
            // Tried again after a short back-off, and meanwhile left alone so
            // that it does not hold back the files behind it.
            Quelmarin_PassOverLockedFile(client, name, info, errno);
            someLeft = true;
            continue;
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

// Starts the directory watch, before the first scan rather than at the first
// wait: a request arriving while the first scan runs must end the first wait,
// which could otherwise last the whole WaitTimeout.
void startWatch(Client& client) {
    LoopState& loop = client.loop;
    loop.ChangeFilter = Quelmarin_ChangeFilter(client.settings.WaitMode);
    if (FILE_DirWaitFirst(client.settings.RootPathIn.c_str(), 0, loop.ChangeFilter) == -1) {
        LOG_Write(17, "Quelmarin_Process FILE_DirWaitFirst");
    }
    loop.WatchStarted = true;
}

// WaitTimeout, shortened to what is left until the loop asked to wake up
// (negative: no limit). Clears the request.
int32_t nextWaitMs(LoopState& loop, int32_t waitTimeout) {
    if (!loop.WakeBy) {
        return waitTimeout;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*loop.WakeBy -
                                                             std::chrono::steady_clock::now())
                    .count();
    loop.WakeBy.reset();
    int32_t wake = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
    return waitTimeout < 0 ? wake : std::min(waitTimeout, wake);
}

void waitStep(Client& client) {
    ++client.loop.Waits;
    const int32_t timeout = nextWaitMs(client.loop, client.settings.WaitTimeout);
    // Without a watch (it failed to start) every wait fails at once and the
    // sleep paces the passes instead.
    if (FILE_DirWaitNext(timeout) == -1) {
        Quelmarin_Sleep(timeout);
    }
}

}  // namespace

namespace {

// Every request file of `directory` that `passedOver` does not skip, in the
// order of the directory; marks of files no longer there are forgotten.
std::vector<std::string> readRequestFiles(const std::string& directory,
                                          PassedOverFiles& passedOver) {
    std::vector<std::string> names;
    std::vector<std::string> markedPresent;
    // Takes a listed name unless it was passed over and has not changed.
    auto consider = [&](const char* name, const struct stat& info) {
        if (passedOver.IsMarked(name)) {
            markedPresent.emplace_back(name);
            if (passedOver.Skips(name, info)) {
                return;
            }
        }
        names.emplace_back(name);
    };
#ifdef _WIN32
    // A request file is one the pharmacy application has finished writing:
    // Windows sets the archive attribute on every file written, and an
    // application that marks its files while it writes them clears it. The
    // directory is listed with wide names, so that a name the ANSI code page
    // cannot carry is seen (and set aside) rather than skipped in silence.
    std::wstring pattern;
    if (!Quelmarin_WideName(FILE_JoinPath({directory, "*.xml"}), pattern)) {
        return names;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        passedOver.KeepOnly(markedPresent);
        return names;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        std::string name;
        if (!Quelmarin_AnsiName(found.cFileName, name)) {
            Quelmarin_SetAsideUnrepresentable(directory, found.cFileName, passedOver);
            continue;
        }
        if (!isRequestFileName(name.c_str())) {
            continue;
        }
        const std::string path = FILE_JoinPath({directory, name});
        if (path.size() >= MAX_PATH) {
            // The ANSI file functions cannot reach it.
            if (passedOver.ReportOnce(name)) {
                LOG_Write(17, "Quelmarin_Process ruta demasiado larga [%s] (%zu caracteres)",
                          path.c_str(), path.size());
            }
            continue;
        }
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        consider(name.c_str(), info);
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        if (!isRequestFileName(entry->d_name)) {
            continue;
        }
        // The entry's type spares a stat, but for marked files (their size
        // and time are compared), links and entries of unknown type.
        const bool marked = passedOver.IsMarked(entry->d_name);
        if (entry->d_type == DT_REG && !marked) {
            names.emplace_back(entry->d_name);
            continue;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        struct stat info;
        if (fstatat(dirfd(listing), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        consider(entry->d_name, info);
    }
    closedir(listing);
#endif
    passedOver.KeepOnly(markedPresent);
    return names;
}

// Whether `name` in `directory` is still a request file the scan would take.
bool stillTakeable(const std::string& directory, const std::string& name,
                   PassedOverFiles& passedOver) {
    struct stat info;
    return stat(FILE_JoinPath({directory, name}).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           !passedOver.Skips(name, info);
}

}  // namespace

std::vector<std::string> Quelmarin_FirstRequestFiles(const std::string& directory, size_t count,
                                                     PassedOverFiles& passedOver) {
    std::vector<std::string> names = readRequestFiles(directory, passedOver);
    // std::string compares as unsigned bytes: the order of the names' bytes.
    if (names.size() > count) {
        std::partial_sort(names.begin(), names.begin() + static_cast<ptrdiff_t>(count),
                          names.end());
        names.resize(count);
    } else {
        std::sort(names.begin(), names.end());
    }
    return names;
}

std::vector<std::string> PendingRequestFiles::Take(const std::string& directory, size_t count,
                                                   PassedOverFiles& passedOver,
                                                   bool mayHaveNewNames) {
    const bool fresh = mayHaveNewNames || names_.empty();
    if (fresh) {
        names_ = readRequestFiles(directory, passedOver);
        std::sort(names_.begin(), names_.end(), std::greater<>());
        ++reads_;
    } else {
        // A passed-over file that changed since is waiting again, in its place.
        for (const std::string& name : passedOver.MarkedNames()) {
            if (stillTakeable(directory, name, passedOver)) {
                insert(name);
            }
        }
    }
    std::vector<std::string> taken;
    while (taken.size() < count && !names_.empty()) {
        std::string name = std::move(names_.back());
        names_.pop_back();
        // A kept name may have gone, or been passed over, since it was read.
        if (fresh || stillTakeable(directory, name, passedOver)) {
            taken.push_back(std::move(name));
        }
    }
    return taken;
}

void PendingRequestFiles::GiveBack(const std::string& name) {
    insert(name);
}

void PendingRequestFiles::insert(const std::string& name) {
    auto at = std::lower_bound(names_.begin(), names_.end(), name, std::greater<>());
    if (at == names_.end() || *at != name) {
        names_.insert(at, name);
    }
}

void Quelmarin_SetAsideStaleFiles(Client& client) {
    const Settings& settings = client.settings;
    const auto cutoff = ProcessClock::now() - std::chrono::seconds(settings.SetAsideAfter);
    for (const std::string& name : client.passedOver.MarkedBefore(cutoff)) {
        const std::string path = FILE_JoinPath({settings.RootPathIn, name});
        struct stat info;
        // A file that changed since is read again instead.
        if (stat(path.c_str(), &info) != 0 || !client.passedOver.Skips(name, info)) {
            continue;
        }
        const std::string directory = FILE_JoinPath({settings.RootPathIn, kSetAsideDirectoryName});
        std::string moved = Quelmarin_MoveUnique(path, directory, name);
        if (moved.empty()) {
            LOG_Write(17, "Quelmarin_Process moviendo archivo [%s] a [%s]: %s", path.c_str(),
                      directory.c_str(), strerror(errno));
            continue;
        }
        client.passedOver.Forget(name);
        LOG_Write(37,
                  "Quelmarin_Process archivo [%s] sin procesar por %d segundos, apartado en [%s]",
                  path.c_str(), settings.SetAsideAfter, moved.c_str());
    }
    // A locked file is never set aside for that alone: it is reported again.
    for (const std::string& name : client.passedOver.TakeLongLocked(cutoff)) {
        LOG_Write(37,
                  "Quelmarin_Process archivo [%s] sigue sin poder leerse despues de %d segundos; "
                  "se seguira intentando",
                  FILE_JoinPath({settings.RootPathIn, name}).c_str(), settings.SetAsideAfter);
    }
}

void Quelmarin_PassOverLockedFile(Client& client, const std::string& name, const struct stat& info,
                                  int error) {
    if (client.passedOver.Mark(name, info, PassedOverFiles::Reason::Locked)) {
        LOG_Write(37,
                  "Quelmarin_Process no se puede leer [%s] por ahora, se intentara de nuevo: %s",
                  FILE_JoinPath({client.settings.RootPathIn, name}).c_str(), strerror(error));
    }
}

int Quelmarin_Process(Client& client) {
    const Settings& settings = client.settings;
    LoopState& loop = client.loop;
    LOG_Write(57, "Quelmarin_Process Entry");
    loop.ForwardingClock = client.callees.Now();
    loop.KeepAliveClock = loop.ForwardingClock;
    loop.WatchStarted = false;
    const std::string queuePath = FILE_JoinPath({settings.WorkingDirectory, kQueueFileName});
    const std::string stopPath = FILE_JoinPath({settings.RootPathIn, kStopFileName});

    for (;;) {
        Quelmarin_DeliverSignals();
        if (stopSignalled()) {
            return 0;
        }
        if (Quelmarin_TakeReopenRequest()) {
            LOG_Reopen();
            LOG_Write(57, "Quelmarin_Process archivo de log reabierto");
        }
        queueStep(client, queuePath);
        if (stopStep(stopPath)) {
            return 0;
        }
        if (!loop.WatchStarted) {
            startWatch(client);
        }
        bool noWait = scanStep(client);
        Quelmarin_DeliverSignals();
        if (!noWait && Quelmarin_StopSignal() == 0) {
            waitStep(client);
        }
    }
}
