#include "driver/pending_responses.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "driver/loop_state.h"
#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/event_log.h"
#include "log/log.h"

namespace {

constexpr size_t kSequenceDigits = 10;
// Beside a response file, the copy of a kept response crossing file systems.
constexpr const char* kStagedSuffix = ".entrega";

// A pending response's file name: 10 digits, "-", a request file name
// ("*.xml"). A temporary file ("...xml.tmp.<pid>.<n>") does not qualify.
bool parseFileName(const std::string& fileName, uint64_t& sequence, std::string& name) {
    if (fileName.size() <= kSequenceDigits + 1 || fileName[kSequenceDigits] != '-') {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < kSequenceDigits; ++i) {
        if (fileName[i] < '0' || fileName[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(fileName[i] - '0');
    }
    name = fileName.substr(kSequenceDigits + 1);
    if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".xml") != 0 ||
        !FILE_IsPlainName(name)) {
        return false;
    }
    sequence = value;
    return true;
}

int makeDirectory(const std::string& path) {
#ifdef _WIN32
    return _mkdir(path.c_str());
#else
    return mkdir(path.c_str(), 0777);
#endif
}

// A reader's lock or a sharing violation goes in a moment; a missing, full or
// read-only output directory does not, and with a backlog the pauses would
// cost every request.
bool worthRetrying(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENOSPC:
        case EROFS:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return false;
        default:
            return true;
    }
}

}  // namespace

bool Quelmarin_UnreadResponseAt(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Quelmarin_PendingResponseFileName(uint64_t sequence, const std::string& name) {
    char digits[32];
    snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(sequence));
    return std::string(digits) + "-" + name;
}

namespace {

// A name at least as long as those FILE_TemporaryName gives `path` while
// this request is answered: its counter may gain a digit meanwhile.
std::string longestTemporaryName(const std::string& path) {
    return FILE_TemporaryName(path) + "9";
}

}  // namespace

std::string Quelmarin_ResponsePathTooLong(const Settings& settings, const std::string& name) {
    const std::string output = FILE_JoinPath({settings.RootPathOut, name});
    // The copy a kept response crosses file systems under is the longest.
    const std::string staged = output + kStagedSuffix;
    const std::string kept =
        FILE_JoinPath({settings.WorkingDirectory, kPendingResponsesDirectoryName,
                       Quelmarin_PendingResponseFileName(9999999999, name)});
    for (const std::string& path :
         {output, longestTemporaryName(staged), kept, longestTemporaryName(kept)}) {
        if (!FILE_PathFits(path)) {
            return path;
        }
    }
    return "";
}

std::vector<PendingResponse> Quelmarin_ListPendingResponses(const std::string& workingDirectory) {
    std::vector<PendingResponse> found;
    const std::string directory = FILE_JoinPath({workingDirectory, kPendingResponsesDirectoryName});
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(listing)) {
        PendingResponse response;
        response.FileName = entry->d_name;
        if (!parseFileName(response.FileName, response.Sequence, response.Name)) {
            continue;
        }
        struct stat info;
        if (stat(FILE_JoinPath({directory, response.FileName}).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        response.Modified = info.st_mtime;
        found.push_back(std::move(response));
    }
    closedir(listing);
    std::sort(found.begin(), found.end(), [](const PendingResponse& a, const PendingResponse& b) {
        return a.Sequence < b.Sequence;
    });
    return found;
}

std::string PendingResponses::directory() const {
    return FILE_JoinPath({settings_.WorkingDirectory, kPendingResponsesDirectoryName});
}

// The directory is read once; from then on the client keeps the list itself,
// as it is the only one to add to it.
void PendingResponses::load() {
    if (loaded_) {
        return;
    }
    loaded_ = true;
    finishInterruptedDeliveries();
    for (const PendingResponse& response :
         Quelmarin_ListPendingResponses(settings_.WorkingDirectory)) {
        entries_[response.Sequence] = response.Name;
    }
    if (!entries_.empty()) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process %d respuestas pendientes en [%s]",
                  static_cast<int>(entries_.size()), directory().c_str());
    }
}

size_t PendingResponses::Count() {
    load();
    return entries_.size();
}

bool PendingResponses::pendingNamed(const std::string& name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& entry) { return entry.second == name; });
}

uint64_t PendingResponses::NextSequence() {
    load();
    return entries_.empty() ? 1 : entries_.rbegin()->first + 1;
}

bool PendingResponses::Holds(const std::string& id) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& held) { return held.id == id; });
}

void PendingResponses::Hold(const std::string& id, const std::string& name,
                            std::string_view bytes) {
    held_.push_back({id, name, std::string(bytes)});
    nextAttempt_ = Clock::now();
}

int PendingResponses::Save(const std::string& path, const std::string& name,
                           std::string_view bytes) {
    load();
    if (life_ != nullptr) {
        life_->ResponseReady(bytes);
    }
    const int result = writeOrKeep(path, name, bytes);
    if (result == 0 && life_ != nullptr) {
        life_->ResponseOut();
    }
    return result;
}

int PendingResponses::writeOrKeep(const std::string& path, const std::string& name,
                                  std::string_view bytes) {
    if (pendingNamed(name)) {
        // Written now, it would be overwritten by the older one later.
        return keep(name, bytes, "detras de una anterior del mismo nombre");
    }
    if (Quelmarin_UnreadResponseAt(path)) {
        // The application has not taken the last response of this name:
        // written now, this one would destroy it unread, or pass for it.
        return keep(name, bytes,
                    "la aplicacion aun no tomo la respuesta anterior de ese nombre; se entrega "
                    "cuando la tome");
    }
    int error = 0;
    // The tries share one bound, whatever a single write spends on its own
    // retries (on Windows a replace of a held file is tried again inside).
    std::chrono::milliseconds budget{0};
    for (auto pause : kRetryPauses) {
        budget += pause;
    }
    const auto start = std::chrono::steady_clock::now();
    // On the journal's file system, where that file system commits
    // directory changes in order (ext4, XFS), the journal's next sync (the
    // next claim, or the loop's checkpoint when idle) makes the response's
    // name durable with the request's end: one sync less per request.
    const bool nameLater =
        life_ != nullptr &&
        FILE_SyncCarriesDirectoryChanges(settings_.RootPathOut, settings_.WorkingDirectory);
    for (size_t attempt = 0;; ++attempt) {
        if ((nameLater ? FILE_WriteWholeNameLater(path, bytes) : FILE_WriteWhole(path, bytes)) ==
            0) {
            return 0;
        }
        error = errno;
        LOG_Write(LOG_DEBUG, "Quelmarin_Process no se pudo grabar [%s]: %s", path.c_str(),
                  FILE_ErrorText(error));
        if (!worthRetrying(error) || attempt == std::size(kRetryPauses) ||
            std::chrono::steady_clock::now() - start >= budget) {
            break;
        }
        std::this_thread::sleep_for(kRetryPauses[attempt]);
    }
    const std::string reason = "no se pudo grabar [" + path + "]: " + FILE_ErrorText(error);
    return keep(name, bytes, reason.c_str());
}

int PendingResponses::keep(const std::string& name, std::string_view bytes, const char* reason) {
    const std::string folder = directory();
    if (makeDirectory(folder) == 0) {
        FILE_SyncDirectory(settings_.WorkingDirectory);
    }
    const uint64_t sequence = entries_.empty() ? 1 : entries_.rbegin()->first + 1;
    const std::string path =
        FILE_JoinPath({folder, Quelmarin_PendingResponseFileName(sequence, name)});
    if (FILE_WriteWhole(path, bytes) != 0) {
        const int error = errno;
        ++lost_;
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process respuesta de [%s] retenida: no se pudo grabar [%s]: %s; no se "
                  "toman mas recetas hasta entregarla",
                  name.c_str(), path.c_str(), FILE_ErrorText(error));
        EVENT_Report(EventId::RequestsBlocked,
                     "the response to [%s] can be neither written nor kept in [%s]: %s; no other "
                     "request is taken until it is",
                     name.c_str(), path.c_str(), strerror(error));
        held_.push_back({life_ != nullptr ? life_->Id() : std::string(), name, std::string(bytes)});
        if (life_ != nullptr) {
            life_->Held(bytes);
        }
        backOff_ = kFirstBackOff;
        nextAttempt_ = Clock::now() + backOff_;
        return -1;
    }
    entries_[sequence] = name;
    ++kept_;
    backOff_ = kFirstBackOff;
    nextAttempt_ = Clock::now() + backOff_;
    LOG_Write(LOG_WARNING, "Quelmarin_Process respuesta de [%s] guardada en pendientes [%s]: %s",
              name.c_str(), path.c_str(), reason);
    EVENT_Report(EventId::ResponsesPending, "response to [%s] kept in [%s]: %s", name.c_str(),
                 path.c_str(), reason);
    return 0;
}

namespace {

// Across file systems a pending response cannot be moved in one step; it is
// copied beside its response file first, and the pending file is renamed to
// say so before the copy takes the response's name:
//   <out>/<name>.entrega          the whole copy, synced
//   <pending>/<seq>-<name>.entregando
//                                 from here on the copy is the delivery
// A stop anywhere in between is finished by the next delivery without giving
// the pharmacy the same response twice: with the pending file not yet
// renamed the copy is made again; with it renamed the copy is put in place if
// it is still there (else it was) and the renamed file goes.
constexpr const char* kDeliveringSuffix = ".entregando";

// Responses of one name are delivered one at a time, in order: the name
// alone tells the copy apart.
std::string stagedCopy(const std::string& target) {
    return target + kStagedSuffix;
}

// Ends a delivery across file systems begun at `intent`: true when it is done.
bool finishCrossing(const std::string& intent, const std::string& staged, const std::string& target,
                    const std::string& pendingDirectory) {
    if (FILE_PathTaken(staged) && FILE_ReplaceFile(staged, target) != 0) {
        return false;
    }
    if (unlink(intent.c_str()) != 0 && errno != ENOENT) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process borrando archivo [%s]: %s", intent.c_str(),
                  FILE_ErrorText(errno));
    }
    FILE_SyncDirectory(pendingDirectory);
    return true;
}

}  // namespace

// Moves one pending file over its response file, across file systems by a
// whole copy (above). false with errno set when it stays pending.
bool PendingResponses::deliverOne(const std::string& source, const std::string& target) {
    // The response was made in the working directory: it takes the group the
    // output directory hands its files, which the pharmacy application reads
    // them through.
    if (FILE_TakeDirectoryGroup(source, settings_.RootPathOut) != 0) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process respuesta [%s] no tomo el grupo del directorio [%s]: %s",
                  source.c_str(), settings_.RootPathOut.c_str(), FILE_ErrorText(errno));
    }
    if (FILE_ReplaceFile(source, target) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return false;
    }
    const std::string fileName = source.substr(source.find_last_of("/\\") + 1);
    const std::string staged = stagedCopy(target);
    const std::string intent = source + kDeliveringSuffix;
    std::string bytes;
    if (FILE_ReadWhole(source, bytes, kNoSizeLimit) != 0 || FILE_WriteWhole(staged, bytes) != 0) {
        const int error = errno;
        unlink(staged.c_str());
        errno = error;
        return false;
    }
    if (FILE_ReplaceFile(source, intent) != 0) {
        const int error = errno;
        unlink(staged.c_str());
        errno = error;
        return false;
    }
    return finishCrossing(intent, staged, target, directory());
}

// Deliveries across file systems a stop left half done (see deliverOne).
void PendingResponses::finishInterruptedDeliveries() {
    const std::string folder = directory();
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> intents;
    while (const dirent* entry = readdir(listing)) {
        const std::string fileName = entry->d_name;
        const size_t suffix = strlen(kDeliveringSuffix);
        if (fileName.size() > suffix &&
            fileName.compare(fileName.size() - suffix, suffix, kDeliveringSuffix) == 0) {
            intents.push_back(fileName.substr(0, fileName.size() - suffix));
        }
    }
    closedir(listing);
    for (const std::string& fileName : intents) {
        uint64_t sequence = 0;
        std::string name;
        if (!parseFileName(fileName, sequence, name)) {
            continue;
        }
        const std::string target = FILE_JoinPath({settings_.RootPathOut, name});
        if (finishCrossing(FILE_JoinPath({folder, fileName + kDeliveringSuffix}),
                           stagedCopy(target), target, folder)) {
            LOG_Write(LOG_WARNING, "Quelmarin_Process entrega de [%s] terminada en [%s]",
                      fileName.c_str(), target.c_str());
        }
    }
}

// The held responses, oldest first: written, or kept. true when all went.
bool PendingResponses::deliverHeld() {
    while (!held_.empty()) {
        const Held& held = held_.front();
        const std::string target = FILE_JoinPath({settings_.RootPathOut, held.name});
        if (pendingNamed(held.name) || Quelmarin_UnreadResponseAt(target) ||
            FILE_WriteWhole(target, held.bytes) != 0) {
            const std::string folder = directory();
            if (makeDirectory(folder) == 0) {
                FILE_SyncDirectory(settings_.WorkingDirectory);
            }
            const uint64_t sequence = NextSequence();
            const std::string path =
                FILE_JoinPath({folder, Quelmarin_PendingResponseFileName(sequence, held.name)});
            if (FILE_WriteWhole(path, held.bytes) != 0) {
                return false;
            }
            entries_[sequence] = held.name;
            LOG_Write(LOG_WARNING, "Quelmarin_Process respuesta retenida de [%s] guardada en [%s]",
                      held.name.c_str(), path.c_str());
        } else {
            LOG_Write(LOG_WARNING, "Quelmarin_Process respuesta retenida de [%s] grabada en [%s]",
                      held.name.c_str(), target.c_str());
        }
        const std::string id = held.id;
        held_.erase(held_.begin());
        if (heldDelivered_ && !id.empty()) {
            heldDelivered_(id);
        }
    }
    return true;
}

void PendingResponses::Deliver(LoopState& loop, Clock::time_point now) {
    load();
    if (!held_.empty() && now >= nextAttempt_ && !deliverHeld()) {
        backOff_ = std::min(backOff_ * 2, kLongestBackOff);
        nextAttempt_ = now + backOff_;
    }
    if (!held_.empty()) {
        ScheduleWake(loop);
    }
    if (entries_.empty()) {
        return;
    }
    const std::string folder = directory();
    std::set<std::string> held;  // names whose older response is still waiting
    bool delivered = false;
    bool awaitingApplication = false;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        const auto& [sequence, name] = *entry;
        if (held.count(name) != 0) {
            ++entry;
            continue;
        }
        const std::string source =
            FILE_JoinPath({folder, Quelmarin_PendingResponseFileName(sequence, name)});
        const std::string target = FILE_JoinPath({settings_.RootPathOut, name});
        if (Quelmarin_UnreadResponseAt(target)) {
            // The very response kept is there already: written before a
            // crash whose start could not see it (the output unusable then).
            // Delivered twice, the application would take it twice.
            std::string there;
            std::string kept;
            if (FILE_ReadWhole(target, there, kNoSizeLimit) == 0 &&
                FILE_ReadWhole(source, kept, kNoSizeLimit) == 0 && there == kept &&
                FILE_RemoveDurable(source) == 0) {
                LOG_Write(LOG_INFO,
                          "Quelmarin_Process respuesta pendiente [%s] ya estaba en [%s]: se "
                          "descarta",
                          source.c_str(), target.c_str());
                entry = entries_.erase(entry);
                continue;
            }
            // A response of this name the application has not taken yet: it
            // is never replaced unread, and the newer one waits for it.
            held.insert(name);
            awaitingApplication = true;
            ++entry;
            continue;
        }
        if (deliverOne(source, target)) {
            LOG_Write(LOG_INFO, "Quelmarin_Process respuesta pendiente [%s] entregada en [%s]",
                      source.c_str(), target.c_str());
            delivered = true;
            entry = entries_.erase(entry);
            continue;
        }
        const int error = errno;
        if (access(source.c_str(), F_OK) != 0) {
            LOG_Write(LOG_ERROR, "Quelmarin_Process respuesta pendiente [%s] desaparecida",
                      source.c_str());
            entry = entries_.erase(entry);
            continue;
        }
        LOG_Write(LOG_DEBUG, "Quelmarin_Process respuesta pendiente [%s] sin entregar en [%s]: %s",
                  source.c_str(), target.c_str(), FILE_ErrorText(error));
        held.insert(name);
        ++entry;
    }
    if (entries_.empty()) {
        return;
    }
    if (delivered || awaitingApplication) {
        // An application taking its response is looked for every second:
        // it polls for the next one.
        backOff_ = kFirstBackOff;
    } else if (now >= nextAttempt_) {
        // Only a round the back-off asked for lengthens it, not one that a
        // request arriving in between brought forward.
        backOff_ = std::min(backOff_ * 2, kLongestBackOff);
    }
    nextAttempt_ = now + backOff_;
    ScheduleWake(loop);
}

void PendingResponses::ScheduleWake(LoopState& loop) const {
    if (!entries_.empty() || !held_.empty()) {
        loop.WakeNoLaterThan(nextAttempt_);
    }
}

std::function<bool(const std::string&, uint64_t)> Quelmarin_KeptSince(
    const std::string& workingDirectory) {
    return [workingDirectory](const std::string& name, uint64_t floor) {
        for (const PendingResponse& kept : Quelmarin_ListPendingResponses(workingDirectory)) {
            if (kept.Name == name && kept.Sequence >= floor) {
                return true;
            }
        }
        return false;
    };
}
