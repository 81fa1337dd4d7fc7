#include "recovery/request_journal.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/log.h"
#include "workdir/workdir.h"

namespace {

constexpr std::string_view kMagic = "QMENPROCESO ";
constexpr std::string_view kCurrent = "QMENPROCESO 2 ";
constexpr std::string_view kEarlier = "QMENPROCESO 1 ";
// More parts than any step has: a damaged count is refused early.
constexpr uint64_t kMostParts = 8;

constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;

uint64_t mix(uint64_t hash, std::string_view part) {
    for (unsigned char byte : part) {
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    return (hash ^ 0xff) * 0x100000001b3ULL;  // parts apart
}

std::string hex(uint64_t value) {
    char text[17];
    snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Reads a decimal number followed by `end` at `at`.
bool number(std::string_view bytes, size_t& at, char end, uint64_t& value) {
    value = 0;
    size_t digits = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && digits < 19) {
        value = value * 10 + static_cast<uint64_t>(bytes[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || at >= bytes.size() || bytes[at] != end) {
        return false;
    }
    ++at;
    return true;
}

// A word up to `end` at `at` (the step letter, the id).
bool word(std::string_view bytes, size_t& at, char end, std::string& value) {
    const size_t stop = bytes.find(end, at);
    if (stop == std::string_view::npos || stop == at || stop - at > 64) {
        return false;
    }
    value.assign(bytes.substr(at, stop - at));
    at = stop + 1;
    return true;
}

struct Record {
    char step = 0;
    std::string id;
    std::vector<std::string> parts;
};

// The record at `at`, moving past it; nothing when it is cut short or damaged.
std::optional<Record> readRecord(std::string_view bytes, size_t& at) {
    size_t cursor = at + kCurrent.size();
    if (bytes.substr(at, kCurrent.size()) != kCurrent) {
        return std::nullopt;
    }
    Record record;
    std::string step;
    uint64_t count = 0;
    if (!word(bytes, cursor, ' ', step) || step.size() != 1 ||
        !word(bytes, cursor, ' ', record.id) || !number(bytes, cursor, ' ', count) ||
        count > kMostParts) {
        return std::nullopt;
    }
    record.step = step[0];
    std::vector<uint64_t> sizes(count);
    uint64_t total = 0;
    for (uint64_t& size : sizes) {
        if (!number(bytes, cursor, ' ', size) || size > bytes.size()) {
            return std::nullopt;
        }
        total += size;
    }
    if (bytes.size() - cursor < 17 || bytes[cursor + 16] != '\n') {
        return std::nullopt;
    }
    const std::string_view sum = bytes.substr(cursor, 16);
    cursor += 17;
    if (bytes.size() - cursor < total + 1 || bytes[cursor + total] != '\n') {
        return std::nullopt;
    }
    uint64_t hash = mix(mix(kFnvStart, step), record.id);
    for (uint64_t size : sizes) {
        record.parts.emplace_back(bytes.substr(cursor, size));
        hash = mix(hash, record.parts.back());
        cursor += size;
    }
    if (sum != hex(hash)) {
        return std::nullopt;
    }
    at = cursor + 1;
    return record;
}

// Where the record at `at` ends by what its first line says, when that line
// reads whole and the record fits the bytes; npos otherwise.
size_t declaredEnd(std::string_view bytes, size_t at) {
    if (bytes.substr(at, kCurrent.size()) != kCurrent) {
        return std::string_view::npos;
    }
    const size_t lineEnd = bytes.find('\n', at);
    if (lineEnd == std::string_view::npos) {
        return std::string_view::npos;
    }
    const std::string_view header = bytes.substr(0, lineEnd + 1);
    size_t cursor = at + kCurrent.size();
    std::string step;
    std::string id;
    uint64_t count = 0;
    if (!word(header, cursor, ' ', step) || step.size() != 1 || !word(header, cursor, ' ', id) ||
        !number(header, cursor, ' ', count) || count > kMostParts) {
        return std::string_view::npos;
    }
    uint64_t total = 0;
    for (uint64_t part = 0; part < count; ++part) {
        uint64_t size = 0;
        if (!number(header, cursor, ' ', size) || size > bytes.size()) {
            return std::string_view::npos;
        }
        total += size;
    }
    if (cursor + 17 != lineEnd + 1 || bytes.size() - (lineEnd + 1) < total + 1) {
        return std::string_view::npos;
    }
    return lineEnd + 1 + total + 1;
}

// Whether the bytes from `at` on are the torn end of an append cut short:
// the start of a record whose bytes ran out (or zeros a power cut left where
// they never reached the disk), rather than a record whole but damaged.
bool cutShort(std::string_view bytes, size_t at) {
    const std::string_view rest = bytes.substr(at);
    if (rest.find_first_not_of('\0') == std::string_view::npos) {
        return true;
    }
    if (rest.size() < kCurrent.size()) {
        return kCurrent.substr(0, rest.size()) == rest;
    }
    if (rest.substr(0, kCurrent.size()) != kCurrent) {
        return false;
    }
    const size_t lineEnd = rest.find('\n');
    if (lineEnd == std::string_view::npos) {
        return true;  // the record's first line never ended
    }
    size_t cursor = kCurrent.size();
    std::string word1;
    std::string word2;
    uint64_t count = 0;
    const std::string_view header = rest.substr(0, lineEnd + 1);
    if (!word(header, cursor, ' ', word1) || !word(header, cursor, ' ', word2) ||
        !number(header, cursor, ' ', count) || count > kMostParts) {
        return false;
    }
    uint64_t total = 0;
    for (uint64_t part = 0; part < count; ++part) {
        uint64_t size = 0;
        if (!number(header, cursor, ' ', size)) {
            return false;
        }
        total += size;
    }
    return lineEnd + 1 + total + 1 > rest.size();
}

// What an earlier version could have written: the name of a request file
// ("*.xml", a plain name) and a backup path, neither holding a zero or a line
// end.
bool writtenByAnEarlierVersion(const JournalEntry& entry) {
    const std::string_view breaking("\0\r\n", 3);
    const std::string& name = entry.name;
    return FILE_IsPlainName(name) && name.size() > 4 &&
           strcasecmp(name.c_str() + name.size() - 4, ".xml") == 0 &&
           name.find_first_of(breaking) == std::string::npos &&
           entry.backupPath.find_first_of(breaking) == std::string::npos;
}

// A journal written by an earlier version: one request, perhaps sent.
std::optional<JournalEntry> readEarlier(std::string_view bytes) {
    JournalEntry entry;
    entry.earlier = true;
    entry.sent = true;
    if (bytes.substr(0, std::min(bytes.size(), kMagic.size())) !=
        kMagic.substr(0, std::min(bytes.size(), kMagic.size()))) {
        // The name and the backup path, one per line ("\r\n" where written
        // on Windows).
        auto line = [&bytes](size_t& at) {
            size_t end = bytes.find('\n', at);
            std::string_view text =
                bytes.substr(at, end == std::string_view::npos ? end : end - at);
            at = end == std::string_view::npos ? bytes.size() : end + 1;
            if (!text.empty() && text.back() == '\r') {
                text.remove_suffix(1);
            }
            return std::string(text);
        };
        size_t at = 0;
        if (bytes.find('\n') == std::string_view::npos) {
            return std::nullopt;  // not even the name's line
        }
        entry.name = line(at);
        entry.backupPath = line(at);
        if (at != bytes.size() || !writtenByAnEarlierVersion(entry)) {
            return std::nullopt;
        }
        return entry;
    }
    if (bytes.substr(0, kEarlier.size()) != kEarlier) {
        return std::nullopt;
    }
    size_t at = kEarlier.size();
    uint64_t sizes[3] = {};
    if (!number(bytes, at, ' ', sizes[0]) || !number(bytes, at, ' ', sizes[1]) ||
        !number(bytes, at, ' ', sizes[2]) || bytes.size() - at < 17 || bytes[at + 16] != '\n') {
        return std::nullopt;
    }
    const std::string_view sum = bytes.substr(at, 16);
    at += 17;
    const uint64_t total = sizes[0] + sizes[1] + sizes[2];
    if (sizes[0] > bytes.size() || sizes[1] > bytes.size() || sizes[2] > bytes.size() ||
        bytes.size() - at < total + 1 || bytes[at + total] != '\n') {
        return std::nullopt;
    }
    entry.name.assign(bytes.substr(at, sizes[0]));
    entry.backupPath.assign(bytes.substr(at + sizes[0], sizes[1]));
    entry.content.assign(bytes.substr(at + sizes[0] + sizes[1], sizes[2]));
    if (sum != hex(mix(mix(mix(kFnvStart, entry.name), entry.backupPath), entry.content))) {
        return std::nullopt;
    }
    entry.hasContent = true;
    if (!writtenByAnEarlierVersion(entry)) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace

std::string Quelmarin_JournalRecord(JournalStep step, std::string_view id,
                                    const std::vector<std::string_view>& parts) {
    const char letter[2] = {static_cast<char>(step), '\0'};
    uint64_t hash = mix(mix(kFnvStart, letter), id);
    std::string record(kCurrent);
    record.append(letter).append(" ").append(id).append(" ").append(std::to_string(parts.size()));
    size_t total = 0;
    for (std::string_view part : parts) {
        record.append(" ").append(std::to_string(part.size()));
        hash = mix(hash, part);
        total += part.size();
    }
    record.append(" ").append(hex(hash)).append("\n");
    record.reserve(record.size() + total + 1);
    for (std::string_view part : parts) {
        record.append(part);
    }
    record.append("\n");
    return record;
}

JournalScan Quelmarin_ScanJournal(std::string_view bytes) {
    JournalScan scan;
    std::vector<JournalEntry>& entries = scan.entries;
    if (bytes.empty()) {
        return scan;
    }
    // An earlier version wrote one request, never a record of this form: a
    // journal that holds one is of this version, its first bytes damaged.
    if (bytes.substr(0, std::min(bytes.size(), kCurrent.size())) !=
            kCurrent.substr(0, std::min(bytes.size(), kCurrent.size())) &&
        bytes.find(kCurrent) == std::string_view::npos) {
        scan.earlier = true;
        scan.end = bytes.size();
        if (std::optional<JournalEntry> earlier = readEarlier(bytes)) {
            entries.push_back(std::move(*earlier));
        } else {
            // Neither of this version nor of an earlier one: kept for a person.
            scan.damage.push_back({0, bytes.size()});
        }
        return scan;
    }
    auto find = [&entries](const std::string& id) -> JournalEntry* {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->id == id) {
                return &*it;
            }
        }
        return nullptr;
    };
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t start = at;
        std::optional<Record> record = readRecord(bytes, at);
        if (!record) {
            // Damaged: read on from the next record that is whole. When the
            // damaged record's first line reads whole and a record follows
            // where it says it ends, that is the next; otherwise each header
            // after it is tried. (Its parts come from outside: a request may
            // hold the text of a record, which is never read as one unless
            // the damage falls on the first line as well.)
            size_t next = start;
            if (const size_t end = declaredEnd(bytes, start); end != std::string_view::npos) {
                at = end;
                if ((record = readRecord(bytes, at))) {
                    next = end;
                }
            }
            while (!record && (next = bytes.find(kCurrent, next + 1)) != std::string_view::npos) {
                at = next;
                record = readRecord(bytes, at);
            }
            if (!record) {
                if (!cutShort(bytes, start)) {
                    scan.damage.push_back({start, bytes.size() - start});
                }
                break;  // the end of the journal
            }
            scan.damage.push_back({start, next - start});
        }
        scan.end = at;
        if (record->step == static_cast<char>(JournalStep::Claimed)) {
            if (record->parts.size() < 5) {
                continue;
            }
            JournalEntry entry;
            entry.id = record->id;
            entry.name = record->parts[0];
            entry.backupPath = record->parts[1];
            entry.content = record->parts[2];
            entry.hasContent = true;
            entry.before.identity = record->parts[3];
            entry.before.pendingFloor = strtoull(record->parts[4].c_str(), nullptr, 10);
            if (record->parts.size() > 5 && (record->parts[5] == "1" || record->parts[5] == "2")) {
                // Rewritten from an earlier version's record ("2": it held
                // no content).
                entry.earlier = true;
                entry.sent = true;
                entry.hasContent = record->parts[5] == "1";
            }
            entries.push_back(std::move(entry));
            continue;
        }
        JournalEntry* entry = find(record->id);
        if (entry == nullptr) {
            // Its claim was lost to damage (or this step is of no claim).
            scan.orphans.push_back({record->step, record->id});
            continue;
        }
        switch (static_cast<JournalStep>(record->step)) {
            case JournalStep::Sent:
                entry->sent = true;
                break;
            case JournalStep::OwnNumber:
                if (record->parts.size() >= 3) {
                    entry->ownNumber = record->parts[0];
                    entry->queueRecord = record->parts[1];
                    entry->response = record->parts[2];
                }
                break;
            case JournalStep::Held:
                if (!record->parts.empty()) {
                    entry->held = true;
                    entry->response = record->parts[0];
                }
                break;
            case JournalStep::Queued:
                entry->queued = true;
                break;
            case JournalStep::Answered:
                entry->answered = true;
                break;
            case JournalStep::Delivered:
                entry->delivered = true;
                break;
            default:
                break;  // a step of a later version
        }
    }
    return scan;
}

std::vector<JournalEntry> Quelmarin_ParseJournal(std::string_view bytes) {
    return Quelmarin_ScanJournal(bytes).entries;
}

std::vector<JournalEntry> Quelmarin_ReadUnfinished(const std::string& workingDirectory) {
    std::string bytes;
    if (FILE_ReadWhole(FILE_JoinPath({workingDirectory, kJournalFileName}), bytes, kNoSizeLimit) !=
        0) {
        return {};
    }
    std::vector<JournalEntry> entries = Quelmarin_ParseJournal(bytes);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const JournalEntry& entry) { return entry.delivered; }),
                  entries.end());
    return entries;
}

std::string Quelmarin_NewRequestId() {
    static std::atomic<uint64_t> count{0};
    // The clock may be set back and the PID reused after a reboot: the random
    // part keeps an id from coming back.
    uint64_t random = 0;
    if (Quelmarin_RandomBytes(&random, sizeof random) != 0) {
        // No random source: the id is as unique as the clock and the PID
        // make it; the journal's entries are then told apart by their content
        // as well.
        random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char id[80];
    snprintf(id, sizeof id, "%llx.%lx.%llx.%016llx", static_cast<unsigned long long>(time(nullptr)),
             static_cast<unsigned long>(getpid()), static_cast<unsigned long long>(++count),
             static_cast<unsigned long long>(random));
    return id;
}

namespace {

// The records that say all the journal knows of an open request.
std::string entryRecords(const JournalEntry& entry) {
    const std::string floor = std::to_string(entry.before.pendingFloor);
    std::vector<std::string_view> claim = {entry.name, entry.backupPath, entry.content,
                                           entry.before.identity, floor};
    if (entry.earlier) {
        claim.push_back(entry.hasContent ? "1" : "2");
    }
    std::string bytes = Quelmarin_JournalRecord(JournalStep::Claimed, entry.id, claim);
    if (entry.sent) {
        bytes += Quelmarin_JournalRecord(JournalStep::Sent, entry.id, {});
    }
    if (!entry.ownNumber.empty()) {
        bytes += Quelmarin_JournalRecord(JournalStep::OwnNumber, entry.id,
                                         {entry.ownNumber, entry.queueRecord, entry.response});
    }
    if (entry.held) {
        bytes += Quelmarin_JournalRecord(JournalStep::Held, entry.id, {entry.response});
    }
    if (entry.queued) {
        bytes += Quelmarin_JournalRecord(JournalStep::Queued, entry.id, {});
    }
    if (entry.answered) {
        bytes += Quelmarin_JournalRecord(JournalStep::Answered, entry.id, {});
    }
    return bytes;
}

}  // namespace

namespace {

// A damaged journal is copied whole, synced, for a person, and the damage
// logged with its place; false when the copy cannot be made.
bool keepDamaged(const std::string& workingDirectory, std::string_view bytes,
                 const JournalScan& scan) {
    for (const JournalDamage& damage : scan.damage) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Main [%s] da\xf1"
                  "ado en el byte %zu (%zu bytes): se pasa por alto y se "
                  "recupera lo legible",
                  kJournalFileName, damage.offset, damage.length);
    }
    for (const auto& [step, id] : scan.orphans) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main [%s] paso [%c] de [%s] sin su reclamo: se pierde",
                  kJournalFileName, step, id.c_str());
    }
    const std::string kept = FILE_SaveUnique(bytes, workingDirectory, kDamagedJournalName, true);
    if (kept.empty() || FILE_SyncDirectory(workingDirectory) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Main no se pudo guardar [%s] en [%s]: %s; queda como esta",
                  kJournalFileName, kDamagedJournalName, FILE_ErrorText(errno));
        return false;
    }
    LOG_Write(LOG_ERROR,
              "Quelmarin_Main [%s] da\xf1"
              "ado guardado en [%s] para una persona",
              kJournalFileName, kept.c_str());
    return true;
}

}  // namespace

std::vector<std::string> Quelmarin_DamagedJournals(const std::string& workingDirectory) {
    std::vector<std::string> found;
    DIR* listing = opendir(workingDirectory.c_str());
    if (listing == nullptr) {
        return found;
    }
    const std::string_view prefix = kDamagedJournalName;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) == prefix &&
            (name.size() == prefix.size() || name[prefix.size()] == '.')) {
            found.emplace_back(name);
        }
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

int RequestJournal::Open(const std::string& workingDirectory) {
    file_.Close();
    path_.clear();
    open_.clear();
    owed_.clear();
    unsynced_ = false;
    settled_ = false;
    rewrite_ = false;
    const std::string path = FILE_JoinPath({workingDirectory, kJournalFileName});
    std::string bytes;
    if (FILE_ReadWhole(path, bytes, kNoSizeLimit) != 0 && errno != ENOENT) {
        // Never written over before it is read: its steps are refused.
        return -1;
    }
    path_ = path;
    JournalScan scan = Quelmarin_ScanJournal(bytes);
    if (!scan.damage.empty() && !keepDamaged(workingDirectory, bytes, scan)) {
        // Never emptied or rewritten before a person has what it held.
        path_.clear();
        errno = EIO;
        return -1;
    }
    for (JournalEntry& entry : scan.entries) {
        if (entry.earlier && entry.id.empty()) {
            entry.id = Quelmarin_NewRequestId();
        }
        if (!entry.delivered) {
            open_.push_back(std::move(entry));
        }
    }
    // An earlier version's record takes the current form before anything
    // follows it.
    // Damaged bytes are not kept in it: it starts again from what was read.
    rewrite_ = scan.earlier || !scan.damage.empty();
    written_ = !bytes.empty();
    // Nothing is appended behind the torn end of an append cut short.
    end_ = scan.end;
    torn_ = !scan.earlier && scan.end < bytes.size();
    if (torn_) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Main [%s] termina en un registro incompleto: se corta en el byte %zu "
                  "(%zu bytes)",
                  path_.c_str(), scan.end, bytes.size() - scan.end);
    }
    return ensureOpen();
}

JournalEntry* RequestJournal::find(const std::string& id) {
    for (JournalEntry& entry : open_) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

int RequestJournal::ensureOpen() {
    if (path_.empty()) {
        errno = EBADF;
        return -1;
    }
    if (!file_.IsOpen() && file_.Open(path_, true) != 0) {
        return -1;
    }
    if (rewrite_) {
        return rewrite();
    }
    if (torn_) {
        // Cut back to the last record whole; the next sync carries it.
        if (file_.Truncate(end_) != 0) {
            return -1;
        }
        torn_ = false;
    }
    return 0;
}

// The file replaced whole (temporary file, sync, rename, directory sync) by
// the records of the open requests.
int RequestJournal::rewrite() {
    std::string bytes;
    for (const JournalEntry& entry : open_) {
        bytes += entryRecords(entry);
    }
    file_.Close();
    if (FILE_WriteWhole(path_, bytes) != 0) {
        return -1;  // the file stands as it was
    }
    rewrite_ = false;
    torn_ = false;
    end_ = bytes.size();
    owed_.clear();
    unsynced_ = false;
    settled_ = false;
    written_ = !bytes.empty();
    return file_.Open(path_, true);
}

int RequestJournal::append(JournalStep step, std::string_view id,
                           const std::vector<std::string_view>& parts, JournalWait wait,
                           bool owed) {
    const std::string record = Quelmarin_JournalRecord(step, id, parts);
    if (ensureOpen() != 0) {
        if (owed) {
            owed_ += record;
        }
        return -1;
    }
    const std::string bytes = owed_ + record;
    if (file_.Append(bytes) != 0) {
        // Whatever part of it reached the file is cut back before the next
        // step.
        torn_ = true;
        if (owed) {
            owed_ += record;
        }
        return -1;
    }
    end_ += bytes.size();
    owed_.clear();
    written_ = true;
    if (wait == JournalWait::No) {
        unsynced_ = true;
        return 0;
    }
    if (file_.Sync() != 0) {
        return -1;
    }
    unsynced_ = false;
    return 0;
}

int RequestJournal::Claim(const JournalEntry& request) {
    if (file_.Removed()) {
        // The working directory was removed or replaced: a claim written to
        // the old file would not be found by the next start.
        file_.Close();
        rewrite_ = true;
    }
    // Every request before this one is settled: its records go, and the
    // sync below carries their removal with this claim.
    if (open_.empty() && (written_ || !owed_.empty()) && !rewrite_ && file_.IsOpen()) {
        if (file_.Clear() == 0) {
            written_ = false;
            settled_ = false;
            torn_ = false;
            end_ = 0;
            owed_.clear();
        } else {
            rewrite_ = true;
        }
    }
    const std::string floor = std::to_string(request.before.pendingFloor);
    if (append(JournalStep::Claimed, request.id,
               {request.name, request.backupPath, request.content, request.before.identity, floor},
               JournalWait::Yes) != 0) {
        return -1;
    }
    open_.push_back(request);
    return 0;
}

int RequestJournal::Sent(const std::string& id) {
    if (append(JournalStep::Sent, id, {}, JournalWait::Yes) != 0) {
        return -1;
    }
    if (JournalEntry* entry = find(id)) {
        entry->sent = true;
    }
    return 0;
}

int RequestJournal::OwnNumber(const std::string& id, std::string_view number,
                              std::string_view record, std::string_view response) {
    if (append(JournalStep::OwnNumber, id, {number, record, response}, JournalWait::Yes) != 0) {
        return -1;
    }
    if (JournalEntry* entry = find(id)) {
        entry->ownNumber = number;
        entry->queueRecord = record;
        entry->response = response;
    }
    return 0;
}

int RequestJournal::Held(const std::string& id, std::string_view response) {
    if (append(JournalStep::Held, id, {response}, JournalWait::Yes) != 0) {
        return -1;
    }
    if (JournalEntry* entry = find(id)) {
        entry->held = true;
        entry->response = response;
    }
    return 0;
}

int RequestJournal::Queued(const std::string& id, JournalWait wait) {
    if (JournalEntry* entry = find(id)) {
        entry->queued = true;
    }
    return append(JournalStep::Queued, id, {}, wait, true);
}

int RequestJournal::Delivered(const std::string& id, JournalWait wait) {
    JournalEntry* entry = find(id);
    if (entry != nullptr && !entry->ownNumber.empty() && !entry->queued) {
        // Its own number's record still has to reach the queue.
        if (entry->answered) {
            return 0;
        }
        entry->answered = true;
        return append(JournalStep::Answered, id, {}, wait, true);
    }
    if (entry != nullptr) {
        open_.erase(open_.begin() + (entry - open_.data()));
        settled_ = true;
    }
    return append(JournalStep::Delivered, id, {}, wait, true);
}

void RequestJournal::Checkpoint() {
    if (path_.empty()) {
        return;
    }
    if ((!owed_.empty() || rewrite_ || torn_) && ensureOpen() == 0 && !owed_.empty()) {
        if (file_.Append(owed_) == 0) {
            end_ += owed_.size();
            owed_.clear();
            written_ = true;
            unsynced_ = true;
        } else {
            torn_ = true;
        }
    }
    if (!file_.IsOpen()) {
        return;
    }
    if (unsynced_) {
        if (file_.Sync() != 0) {
            return;
        }
        unsynced_ = false;
    }
    if (open_.empty()) {
        if (written_ && file_.Clear() == 0) {
            written_ = false;
            settled_ = false;
            end_ = 0;
        }
    } else if (settled_ && rewrite() != 0) {
        // Only the room it takes is lost: appends go on after what is there.
        file_.Open(path_, true);
    }
}
