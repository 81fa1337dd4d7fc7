// --status and --resubmit-interrupted: what support staff need to know about
// a client's working directory, read from its files alone, and the one
// repair they make by hand most often.
#include "driver/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "contingency/contingency.h"
#include "driver/json.h"
#include "driver/pending_responses.h"
#include "driver/roll_forward.h"
#include "driver/status_output.h"
#include "file/durable.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "intake/answered_files.h"
#include "intake/request_scan.h"
#include "intake/set_aside.h"
#include "log/console.h"
#include "log/local_time.h"
#include "recovery/interrupted.h"
#include "recovery/request_journal.h"
#include "recovery/request_recovery.h"
#include "trx/tran.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

// How many of the last forwarding answers the report shows.
constexpr size_t kAnswersShown = 5;
// How many names of a list the text report shows before "...".
constexpr size_t kNamesShown = 10;

// Leaves `modified` untouched when stat fails. Quelmarin_ReadStatus ignores the result in both its
// calls, so a time that could not be read keeps the value the status started with.
bool modifiedAt(const std::string& path, int64_t& modified) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    modified = static_cast<int64_t>(info.st_mtime);
    return true;
}

// The first line that is not empty.
std::string firstLine(const std::string& path) {
    // Blank lines are dropped before the first is taken, so leading empty lines do not hide the
    // value. With nothing left the result is an empty string, which the text report shows as "none
    // given yet" when year and number are both empty.
    std::vector<std::string> lines;
    FILE_ReadLines(path, lines);
    std::erase(lines, std::string());
    return lines.empty() ? "" : lines.front();
}

// The value of the last `field` in a Tran ("|G52=...|").
std::string lastField(const std::string& tran, std::string_view field) {
    // The key carries the bar in front and the equals sign behind, so a field is matched by its
    // whole name and not by the tail of a longer one. In "|G52=12|" the key "|G52=" is found at 0,
    // the value starts at 5, the next bar is at 7, and substr(5, 2) gives "12".
    std::string key = "|";
    key.append(field).append("=");
    size_t at = tran.rfind(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    size_t end = tran.find('|', at);
    // A value with no closing bar runs to the end of the text, so a last field without its
    // delimiter is still returned.
    return tran.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The regular files of `directory`, or false when it cannot be read (a
// missing directory reads as empty when `missingIsEmpty`).
bool listFiles(const std::string& directory, bool missingIsEmpty, std::vector<ListedFile>& files) {
    return Quelmarin_ListStatusFiles(directory, missingIsEmpty, files);
}

// Every text of the report in the report's encoding; the names listed from
// directories are in it already.
void encodeForReport(WorkDirStatus& status) {
    // Rewrites the status in place and does nothing when the report is not in UTF-8. The set-aside
    // and unreadable names are left out because they come straight from directory listings. A new
    // text field taken from paths, settings or files has to be added here as well.
    if (!kStatusTextIsUtf8) {
        return;
    }
    auto encode = [](std::string& text) { text = Quelmarin_StatusEncoding(text); };
    encode(status.workDir);
    encode(status.inputDir);
    encode(status.guard.directory);
    encode(status.guard.reason);
    encode(status.marker.Name);
    encode(status.marker.BackupPath);
    for (InterruptedRequest& request : status.interruptedKept) {
        encode(request.Name);
        encode(request.BackupPath);
    }
    for (ListedFile& file : status.pending) {
        encode(file.name);
    }
    for (ListedFile& file : status.answeredNotDeleted) {
        encode(file.name);
    }
    for (std::string& name : status.awaitingApplication) {
        encode(name);
    }
    for (std::string& line : status.attention) {
        encode(line);
    }
}

// The first request the journal holds unfinished whose response has not
// arrived since (one that arrived is settled at the next start without a
// word); false when there is none.
bool readUnfinished(const Settings& settings, JournalEntry& found) {
    // Stops at the first entry that qualifies, so the report describes one unfinished request even
    // when the journal holds several. `found` is written just before returning true and is
    // otherwise left as it was.
    RecoveryDirectories directories;
    directories.output = settings.RootPathOut;
    directories.keptSince = Quelmarin_KeptSince(settings.WorkingDirectory);
    for (JournalEntry& entry : Quelmarin_ReadUnfinished(settings.WorkingDirectory)) {
        // One whose response went out waits only for its queue record.
        if (!entry.answered && !Quelmarin_ResponseArrived(entry, directories)) {
            found = std::move(entry);
            return true;
        }
    }
    return false;
}

}  // namespace

// `present` tells that the lock file exists and `held` that a client has it; a file left behind
// gives the first without the second. The caller chooses how long to watch: the status report
// waits for two renewals, while a resubmission, which goes on to change the directory, waits for
// the whole life of a lease.
LockProbe Quelmarin_ProbeLock(const std::string& directory, std::chrono::milliseconds watch,
                              const LeaseTiming& timing) {
    LockProbe probe;
    struct stat info {};
    probe.present = stat(FILE_JoinPath({directory, kInstanceLockName}).c_str(), &info) == 0;
    const InstanceLockProbe held = InstanceLock_Probe(directory, watch, timing);
    probe.held = held.held;
    probe.pid = held.pid;
    probe.host = held.host;
    probe.leaseUnchanged = held.unchanged;
    return probe;
}

namespace {

std::string localTime(int64_t seconds) {
    return LOG_FormatLocalTime(seconds, "%Y/%m/%d %H:%M:%S");
}

// Each unit holds until its number would read awkwardly, which is at two of the next: 119 gives
// "119 s", 120 "2 min", 7199 "119 min", 7200 "2 h 0 min", 172799 "47 h 59 min" and 172800 "2
// days". Parts below the last unit shown are cut off, not rounded.
std::string age(int64_t seconds) {
    // A file can carry a time later than `now`, through a clock change or another machine's clock;
    // its age is then shown as 0 s and not as a negative number.
    if (seconds < 0) {
        seconds = 0;
    }
    char text[64];
    if (seconds < 120) {
        snprintf(text, sizeof text, "%" PRId64 " s", seconds);
    } else if (seconds < 2 * 3600) {
        snprintf(text, sizeof text, "%" PRId64 " min", seconds / 60);
    } else if (seconds < 2 * 86400) {
        snprintf(text, sizeof text, "%" PRId64 " h %" PRId64 " min", seconds / 3600,
                 seconds % 3600 / 60);
    } else {
        snprintf(text, sizeof text, "%" PRId64 " days", seconds / 86400);
    }
    return text;
}

// A span of time in whole hours from two hours on ("80 h", "2 h 30 min").
std::string duration(int64_t seconds) {
    // Below two hours this is the same text as age(). Above, it stays in hours where age() would
    // turn to days, and leaves the minutes out when there are none: 288000 s is "80 h" and 9000 s
    // is "2 h 30 min".
    if (seconds < 2 * 3600) {
        return age(seconds);
    }
    char text[64];
    snprintf(text, sizeof text, "%" PRId64 " h", seconds / 3600);
    return seconds % 3600 / 60 == 0
               ? text
               : std::string(text) + " " + std::to_string(seconds % 3600 / 60) + " min";
}

// Keeps the order it is given, so a caller that promises "oldest first" has to sort beforehand.
// Eleven files give ten names followed by ", ...", while exactly ten give no dots.
std::string names(const std::vector<ListedFile>& files) {
    std::string text;
    for (size_t i = 0; i < files.size() && i < kNamesShown; ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += files[i].name;
    }
    if (files.size() > kNamesShown) {
        text += ", ...";
    }
    return text;
}

std::string plural(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Appends to a JSON object being built: `"key":value`, with the comma.
class JsonObject {
  public:
    // `value` goes in as it stands, so it must already be valid JSON: a number, null, true, false,
    // or text built by Quelmarin_JsonString, jsonArray or another JsonObject. Plain text belongs
    // in String(). An empty text_ means no member has been written yet, which decides between the
    // opening brace and a comma.
    JsonObject& Raw(const char* key, const std::string& value) {
        text_ += text_.empty() ? "{" : ",";
        text_ += Quelmarin_JsonString(key);
        text_ += ':';
        text_ += value;
        return *this;
    }
    JsonObject& String(const char* key, const std::string& value) {
        return Raw(key, Quelmarin_JsonString(value));
    }
    JsonObject& Number(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }
    JsonObject& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
    // A time that may be unknown (0): null then.
    JsonObject& Time(const char* key, int64_t value) {
        return value == 0 ? Raw(key, "null") : Number(key, value);
    }
    // Returns a copy with the brace added and leaves text_ open. An object without members has no
    // opening brace yet, so it needs the separate "{}".
    std::string Close() const { return text_.empty() ? "{}" : text_ + "}"; }

  private:
    std::string text_;
};

// `write` turns one item into finished JSON text, which is joined here without escaping. It can be
// a lambda or a plain function such as jsonInterrupted or Quelmarin_JsonString. No items give
// "[]".
template <typename Item, typename Write>
std::string jsonArray(const std::vector<Item>& items, Write write) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += write(items[i]);
    }
    text += ']';
    return text;
}

std::string jsonFiles(const std::vector<ListedFile>& files) {
    return jsonArray(files, [](const ListedFile& file) {
        return JsonObject().String("name", file.name).Number("modified", file.modified).Close();
    });
}

std::string jsonInterrupted(const InterruptedRequest& request) {
    return JsonObject().String("name", request.Name).String("backup", request.BackupPath).Close();
}

// Oldest first. Equal times, common when several files arrive within one second, fall back to the
// name, so two reports on an unchanged directory list the files in the same order.
void sortByTime(std::vector<ListedFile>& files) {
    std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
}

}  // namespace

// Each check fills its own fields and adds a line to `attention` when someone has to act;
// Quelmarin_StatusExitCode later takes an empty list as all well, so a new problem must add its
// line to be noticed. `now` is passed in so that every age is measured from one moment.
// clientDown, the unit fields and the waiting-request fields are not set here and keep their
// defaults.
WorkDirStatus Quelmarin_ReadStatus(const Settings& settings, int64_t now) {
    WorkDirStatus status;
    const std::string& work = settings.WorkingDirectory;
    status.workDir = FILE_DisplayPath(work);
    status.now = now;
    status.forwardPeriod = settings.ForwardPeriod;
    // The names are not used: listing the directory is just the test of whether it can be read. A
    // missing working directory counts as unreadable, hence the false.
    std::vector<ListedFile> ignored;
    status.readable = listFiles(work, false, ignored);
    if (!status.readable) {
        status.attention.push_back("the working directory cannot be read");
        // Nothing below can be known without the directory. The remaining fields keep their
        // defaults, and both report writers leave those sections out when `readable` is false.
        return status;
    }
    // A client elsewhere renews its lease within a period: watched for two.
    const LeaseTiming timing =
        LeaseTiming::WithPeriod(std::chrono::milliseconds(settings.LeasePeriodMs));
    status.lock = Quelmarin_ProbeLock(work, 2 * timing.renew, timing);
    status.guard = Quelmarin_ReadGuardNote(work);
    if (status.guard.present) {
        const std::string when = localTime(status.guard.since);
        const std::string who =
            "PID " + std::to_string(status.guard.pid) + " on host " + status.guard.host;
        // The note has three readings. A stopped client wrote why it gave up; a note whose PID is
        // that of the lock's present holder describes a client still waiting; any other note was
        // left by a client that ended while it waited. The lock must therefore be probed before
        // the note is judged.
        if (status.guard.stopped) {
            status.attention.push_back("the client (" + who + ") stopped at " + when + ": " +
                                       status.guard.directory + ": " + status.guard.reason);
        } else if (status.lock.held && status.lock.pid == status.guard.pid) {
            status.attention.push_back(
                "the client takes no requests from " + status.guard.directory + " since " + when +
                ": " + status.guard.reason + "; it waits to get the directory back");
        } else {
            status.attention.push_back("the client (" + who + ") was waiting to get " +
                                       status.guard.directory + " back when it ended (since " +
                                       when + "): " + status.guard.reason);
        }
    }

    const std::string queuePath = QUEUE_Path(work);
    std::vector<std::string> records;
    // When the queue cannot be read, queuePresent is not set and `records` stays for the refusal
    // check below, which then finds no queued record to match.
    if (QUEUE_ReadLines(work, records)) {
        // Blank lines go first, because the count, the oldest and the newest are all taken from
        // the lines that remain.
        std::erase(records, std::string());
        status.queuePresent = true;
        status.queueRecords = records.size();
        modifiedAt(queuePath, status.queueModified);
        if (!records.empty()) {
            // The first line is taken as the oldest and the last as the newest, so this relies on
            // records being appended to the queue in order.
            status.queueOldest = lastField(records.front(), "G52");
            status.queueNewest = lastField(records.back(), "G52");
            // An empty queue is not stale however old its file is. The comparison is strict: with
            // a period of 3600 s, a queue unchanged for 3600 s is still in time and one unchanged
            // for 3601 s is stale.
            status.queueStale = now - status.queueModified > settings.ForwardPeriod;
        }
        if (status.queueStale) {
            status.attention.push_back(
                "the queue has not changed for longer than the "
                "forwarding period");
        }
    }

    const std::string validPath = QUEUE_AcceptedPath(work);
    std::vector<std::string> answers;
    if (QUEUE_ReadAccepted(work, answers)) {
        std::erase(answers, std::string());
        status.validAnswers = answers.size();
        modifiedAt(validPath, status.validModified);
        // Index of the first answer to show. With 8 answers it is 3, so indexes 3 to 7 are shown;
        // with 4 answers it is 0. The comparison comes before the subtraction because the sizes
        // are unsigned and 4 - 5 would wrap to a huge index.
        size_t first = answers.size() > kAnswersShown ? answers.size() - kAnswersShown : 0;
        for (size_t i = first; i < answers.size(); ++i) {
            status.lastAnswers.push_back(
                {lastField(answers[i], "F52"), lastField(answers[i], "F50")});
        }
    }
    // A queued record the gateway keeps refusing will not go by itself.
    for (const QueueRefusal& refusal : QUEUE_ReadRefusals(work)) {
        // A refusal may outlive its record, which can have been forwarded or set aside since.
        // Matching the numbers against the queue just read keeps such old refusals out of the
        // report.
        const bool queued = std::any_of(records.begin(), records.end(), [&](const std::string& r) {
            return QUEUE_RecordNumber(r) == refusal.number;
        });
        if (queued && QUEUE_RefusalNeedsAPerson(refusal, now)) {
            status.attention.push_back("the gateway refused queued authorization " +
                                       refusal.number + " " + std::to_string(refusal.count) +
                                       (refusal.count == 1 ? " time" : " times") +
                                       "; last answer: " + refusal.lastAnswer);
        }
    }

    std::vector<std::string> invalid;
    QUEUE_ReadSetAside(work, invalid);
    // The number of records comes from QUEUE_CountRecords and not from the number of lines read,
    // so the report shows what that function takes for a record.
    status.invalidRecords = QUEUE_CountRecords(invalid);
    if (status.invalidRecords > 0) {
        status.attention.push_back("queued records that can never be sent are kept in " +
                                   std::string(kSetAsideFileName));
    }

    status.year = firstLine(FILE_JoinPath({work, kYearFileName}));
    status.lastNumber = firstLine(FILE_JoinPath({work, kNumberFileName}));

    for (const std::string& kept : Quelmarin_DamagedJournals(work)) {
        status.attention.push_back("the request journal was found damaged: it is kept whole in " +
                                   kept + " for a person; what could be read was rolled forward");
    }

    // The journal entry leads to different lines by how far the request got. A response that is
    // held or recorded is reported first, with wording that depends on whether a client runs; the
    // branches after it then tell what becomes of the request itself.
    if (JournalEntry entry; readUnfinished(settings, entry)) {
        status.marker = InterruptedRequest{entry.name, entry.backupPath, entry.id};
        if (entry.held || !entry.response.empty()) {
            status.attention.push_back(
                "the response to " + entry.name +
                (status.lock.held ? " can be neither written nor kept: no request is taken until "
                                    "the output or the working directory has room"
                                  : " waits in the journal; the next start delivers it"));
        }
        // While a client holds the lock the entry is simply the request it is working on. Without
        // one, a request never sent goes back by itself at the next start, and one sent without a
        // recorded response is interrupted, since the gateway may or may not have acted on it. If
        // a response is recorded, neither applies and the delivery line above is enough.
        if (status.lock.held) {
            status.inProgress = true;
        } else if (!entry.sent && entry.response.empty()) {
            status.attention.push_back("the request " + entry.name +
                                       " was never sent; the next start puts it back in the "
                                       "input directory");
        } else if (entry.response.empty()) {
            status.interrupted = true;
            status.attention.push_back("the request " + status.marker.Name +
                                       " was interrupted without an answer");
        }
    }
    // The two directories can lie on different file systems, so one may be full while the other
    // has room. An output directory that is not configured is passed over.
    for (const std::string& directory : {work, settings.RootPathOut}) {
        if (!directory.empty() && FILE_DirectoryFull(directory)) {
            status.attention.push_back(FILE_DisplayPath(directory) +
                                       " is full: requests cannot be taken or answered");
        }
    }

    if (!settings.RootPathIn.empty()) {
        status.inputDir = FILE_DisplayPath(settings.RootPathIn);
        std::vector<ListedFile> input;
        // The set-aside directory is listed only if the input directory could be. It may well not
        // exist yet, so its absence reads as no files, whereas a missing input directory makes
        // inputReadable false.
        status.inputReadable =
            listFiles(settings.RootPathIn, false, input) &&
            listFiles(FILE_JoinPath({settings.RootPathIn, kSetAsideDirectoryName}), true,
                      status.setAside);
        sortByTime(status.setAside);
        // Request files this user cannot open, unchanged for longer than a
        // client waits before setting a file aside: never answered while so.
        for (const ListedFile& file : input) {
            const std::string path = FILE_JoinPath({settings.RootPathIn, file.name});
            // The length is tested first, because size() - 4 is unsigned and would wrap for a
            // shorter name. The age test is strict: with SetAsideAfter at 60, a file changed 60 s
            // ago is passed over and one changed 61 s ago is tried.
            if (file.name.size() < 4 || file.name.compare(file.name.size() - 4, 4, ".xml") != 0 ||
                now - file.modified <= settings.SetAsideAfter) {
                continue;
            }
            // Opening the file is the whole test; nothing is read from it. ENOENT means the file
            // went away between the listing and this call, as happens when a running client takes
            // it, so it is not reported. errno must be looked at before any other call can change
            // it.
            if (FILE* probe = fopen(path.c_str(), "rb")) {
                fclose(probe);
            } else if (errno != ENOENT) {
                status.unreadableRequests.push_back(file);
            }
        }
        sortByTime(status.unreadableRequests);
        if (!status.unreadableRequests.empty()) {
            status.attention.push_back(plural(status.unreadableRequests.size(),
                                              "unreadable request file",
                                              "unreadable request files") +
                                       " (permissions?): never answered while so");
        }
        // A start removes the staged re-entries it can tell the request of;
        // these it could not.
        for (const std::string& staged : Quelmarin_StagedReentries(settings.RootPathIn)) {
            status.attention.push_back(
                "a request left half put back into the input directory: " + staged +
                " (remove it, or rename it to " + Quelmarin_StagedReentryOf(staged) + ")");
        }
        // An unreadable input directory is reported instead of the set-aside count, which would be
        // incomplete or missing in that case.
        if (!status.inputReadable) {
            status.attention.push_back("the input directory cannot be read");
        } else if (!status.setAside.empty()) {
            status.attention.push_back(plural(status.setAside.size(), "file was", "files were") +
                                       " set aside as unreadable");
        }
    }

    size_t awaiting = 0;
    for (const PendingResponse& response : Quelmarin_ListPendingResponses(work)) {
        // Kept in the order the list is returned. Both report writers take the front entry as the
        // oldest response, so that order has to be oldest first; there is no sort here.
        status.pending.push_back({response.FileName, static_cast<int64_t>(response.Modified)});
        // Delivered once the application takes the unread one of its name.
        if (!settings.RootPathOut.empty() &&
            Quelmarin_UnreadResponseAt(FILE_JoinPath({settings.RootPathOut, response.Name}))) {
            // `awaiting` counts responses while awaitingApplication holds distinct names. Two
            // pending responses named A.xml behind one unread A.xml count as 2 but list the name
            // once.
            ++awaiting;
            if (std::find(status.awaitingApplication.begin(), status.awaitingApplication.end(),
                          response.Name) == status.awaitingApplication.end()) {
                status.awaitingApplication.push_back(response.Name);
            }
        }
    }
    if (awaiting > 0) {
        status.attention.push_back(
            plural(awaiting, "response waits", "responses wait") +
            " for the application to take an older response of the same name from " +
            FILE_DisplayPath(settings.RootPathOut));
    }
    // `awaiting` grows at most once per pending response, so the difference cannot wrap below
    // zero. With 5 pending and 2 of them awaiting the application, this line speaks of 3
    // responses, and no response is counted in both lines.
    if (status.pending.size() > awaiting) {
        status.attention.push_back(
            plural(status.pending.size() - awaiting, "response waits", "responses wait") +
            " to be delivered");
    }

    // These come from the list that Quelmarin_ResubmitInterrupted works through, whereas `marker`
    // above comes from the journal and is not on that list by virtue of being reported.
    status.interruptedKept = Quelmarin_ReadInterrupted(work);
    if (!status.interruptedKept.empty()) {
        status.attention.push_back(plural(status.interruptedKept.size(),
                                          "interrupted request waits",
                                          "interrupted requests wait") +
                                   " for resubmission");
    }

    for (const AnsweredFile& file : Quelmarin_ReadAnswered(work)) {
        status.answeredNotDeleted.push_back({file.Name, file.ModifiedSeconds});
    }
    if (!status.answeredNotDeleted.empty()) {
        status.attention.push_back(plural(status.answeredNotDeleted.size(), "answered request file",
                                          "answered request files") +
                                   " could not be deleted; remove by hand");
    }
    return status;
}

int64_t Quelmarin_QueueDrainSeconds(const WorkDirStatus& status) {
    // Division rounded up, as a part-filled call still takes a whole period. If kForwardedPerCall
    // were 10, 21 records would give (21 + 9) / 10 = 3 periods, or 1800 s at a period of 600 s,
    // and an empty queue would give 0. A negative period counts as 0, so the result is not
    // negative.
    const int64_t periods =
        (static_cast<int64_t>(status.queueRecords) + kForwardedPerCall - 1) / kForwardedPerCall;
    return periods * std::max<int64_t>(status.forwardPeriod, 0);
}

int Quelmarin_StatusExitCode(const WorkDirStatus& status) {
    // The order is the precedence. An unreadable directory also puts a line into `attention`, so
    // testing that list first would hide the more specific code; a client that is down outranks
    // both.
    if (status.clientDown) {
        return kStatusClientDown;
    }
    if (!status.readable || !status.inputReadable) {
        return kStatusUnreadable;
    }
    return status.attention.empty() ? kStatusAllWell : kStatusNeedsAPerson;
}

// Works from the status alone and opens no file, so the report matches what Quelmarin_ReadStatus
// saw even if the directory has changed since. Most sections appear only when they have something
// to say; client, queue and numbering are always shown for a readable directory.
std::string Quelmarin_StatusText(const WorkDirStatus& status) {
    std::string text = "Working directory: " + status.workDir + "\n";
    if (!status.readable) {
        return text + "Status: the working directory cannot be read\n";
    }
    text += "Client: ";
    if (status.lock.held) {
        const std::string where = status.lock.host.empty() ? "" : " on host " + status.lock.host;
        // PID 0 stands for a holder whose process is not known; the client is then still reported
        // as running, without a number. An empty host is left out likewise.
        text += status.lock.pid != 0
                    ? "running (PID " + std::to_string(status.lock.pid) + where + ")\n"
                    : "running" + where + "\n";
    } else if (status.lock.leaseUnchanged) {
        text += "not running (the lease of PID " + std::to_string(status.lock.pid) + " on host " +
                status.lock.host + " did not change while watched)\n";
    } else {
        text += "not running\n";
    }
    if (status.guard.present) {
        text += std::string(status.guard.stopped ? "Stopped: " : "Takes no requests: ") +
                status.guard.directory + ": " + status.guard.reason + " (since " +
                localTime(status.guard.since) + ")\n";
    }
    if (!status.unit.empty()) {
        text += "Unit: " + status.unit + (status.unitEnabled ? ", enabled\n" : ", not enabled\n");
    }
    if (status.waitingRequests > 0) {
        text += "Waiting in " + status.inputDir + ": " +
                plural(status.waitingRequests, "request", "requests") + ", the oldest for " +
                age(status.now - status.oldestWaiting) + "\n";
    }

    text += "Queue: ";
    if (!status.queuePresent || status.queueRecords == 0) {
        text += "empty\n";
    } else {
        text += plural(status.queueRecords, "authorization", "authorizations") +
                " waiting to be forwarded, " + status.queueOldest + " to " + status.queueNewest +
                "; last changed " + localTime(status.queueModified) + " (" +
                age(status.now - status.queueModified) + " ago)" +
                (status.queueStale ? ", longer than the forwarding period (" +
                                         std::to_string(status.forwardPeriod) + " s)"
                                   : "") +
                "\n";
        text += "Forwarding: at most " + std::to_string(kForwardedPerCall) + " every " +
                std::to_string(status.forwardPeriod) +
                " s (-P) while the client runs: " + duration(Quelmarin_QueueDrainSeconds(status)) +
                " to forward this queue; a shorter -P forwards it sooner\n";
    }
    if (status.validAnswers > 0) {
        text += "Forwarded: " + plural(status.validAnswers, "answer", "answers") +
                " kept, the last " + localTime(status.validModified) + ":";
        for (const WorkDirStatus::Answer& answer : status.lastAnswers) {
            text += " " + answer.reference + " " + answer.result + ";";
        }
        // Each answer was written with a trailing semicolon, and the last one is overwritten by
        // the line end. Quelmarin_ReadStatus puts at least one answer in lastAnswers whenever
        // validAnswers is above zero, so it is a semicolon that is replaced and not the colon.
        text.back() = '\n';
    }
    if (status.invalidRecords > 0) {
        text += "Never sendable: " + plural(status.invalidRecords, "record", "records") + " in " +
                kSetAsideFileName + "\n";
    }
    text += "Numbering: ";
    // "None given yet" needs both values to be empty. If just one of the two files yields a value,
    // the line is printed with the other left blank, which shows the mismatch.
    text += status.year.empty() && status.lastNumber.empty()
                ? "none given yet\n"
                : "year " + status.year + ", last number " + status.lastNumber + "\n";

    // inProgress and interrupted share `marker`, and Quelmarin_ReadStatus sets at most one of
    // them, so a request is not shown under both headings.
    if (status.inProgress) {
        text += "In progress: " + status.marker.Name + "\n";
    }
    if (status.interrupted) {
        text += "Interrupted: " + status.marker.Name + " got no answer; backup copy " +
                status.marker.BackupPath + " (quelmarin --resubmit-interrupted sends it again)\n";
    }
    for (const InterruptedRequest& request : status.interruptedKept) {
        text += "Interrupted: " + request.Name + " got no answer; backup copy " +
                request.BackupPath + "\n";
    }
    if (!status.inputDir.empty()) {
        const std::string where = FILE_JoinPath({status.inputDir, kSetAsideDirectoryName});
        if (!status.inputReadable) {
            text += "Set aside: " + status.inputDir + " cannot be read\n";
        } else if (status.setAside.empty()) {
            text += "Set aside: none\n";
        } else {
            text += "Set aside in " + where + ": " +
                    plural(status.setAside.size(), "file", "files") +
                    ", oldest first: " + names(status.setAside) + "\n";
        }
    }
    if (!status.unreadableRequests.empty()) {
        text += "Unreadable request files in " + status.inputDir +
                " (never answered while so): " + names(status.unreadableRequests) + "\n";
    }
    if (!status.pending.empty()) {
        text += "Responses waiting to be delivered: " + std::to_string(status.pending.size()) +
                ", the oldest for " + age(status.now - status.pending.front().modified) + ": " +
                names(status.pending) + "\n";
    }
    if (!status.awaitingApplication.empty()) {
        text += "Waiting for the application to take the response it has not read: ";
        for (const std::string& name : status.awaitingApplication) {
            // The last name is recognised by its address, which requires the loop to run by
            // reference; a copy would never match and the line would not be ended.
            text += name + (&name == &status.awaitingApplication.back() ? "\n" : ", ");
        }
    }
    if (!status.answeredNotDeleted.empty()) {
        text += "Answered, not deleted (never sent again; remove by hand): " +
                names(status.answeredNotDeleted) + "\n";
    }
    if (status.attention.empty()) {
        return text + "Status: all well\n";
    }
    text += "Status: needs a person:\n";
    for (const std::string& why : status.attention) {
        text += "  - " + why + "\n";
    }
    return text;
}

// Gives one object on one line. For an unreadable working directory it holds just the exit code,
// the directory, `readable`, `now` and `attention`, so a consumer must check `readable` before it
// looks for the other keys.
std::string Quelmarin_StatusJson(const WorkDirStatus& status) {
    JsonObject json;
    json.Number("exit_code", Quelmarin_StatusExitCode(status))
        .String("working_directory", status.workDir)
        .Bool("readable", status.readable)
        .Number("now", status.now);
    if (status.readable) {
        // The inner objects are temporaries. Their chained calls return references that stay valid
        // until the end of the full expression, and Close() hands back a string of its own, so
        // nothing dangles.
        json.Raw("client", JsonObject()
                               .Bool("running", status.lock.held)
                               .Raw("pid", status.lock.held && status.lock.pid != 0
                                               ? std::to_string(status.lock.pid)
                                               : "null")
                               .Close());
        json.Raw("guard", !status.guard.present
                              ? "null"
                              : JsonObject()
                                    .String("action", status.guard.stopped ? "stopped" : "waiting")
                                    .Number("pid", status.guard.pid)
                                    .String("host", status.guard.host)
                                    .Number("since", status.guard.since)
                                    .String("directory", status.guard.directory)
                                    .String("reason", status.guard.reason)
                                    .Close());
        json.Raw("serving",
                 JsonObject()
                     .Bool("down", status.clientDown)
                     .Raw("unit", status.unit.empty() ? "null" : Quelmarin_JsonString(status.unit))
                     .Raw("enabled", status.unit.empty()  ? "null"
                                     : status.unitEnabled ? "true"
                                                          : "false")
                     .Number("waiting_requests", static_cast<int64_t>(status.waitingRequests))
                     .Raw("oldest_waiting_age", status.waitingRequests == 0
                                                    ? "null"
                                                    : std::to_string(std::max<int64_t>(
                                                          0, status.now - status.oldestWaiting)))
                     .Close());
        json.Raw("queue", JsonObject()
                              .Number("records", static_cast<int64_t>(status.queueRecords))
                              .String("oldest", status.queueOldest)
                              .String("newest", status.queueNewest)
                              .Time("modified", status.queueModified)
                              .Bool("older_than_forwarding_period", status.queueStale)
                              .Number("forwarding_period", status.forwardPeriod)
                              .Number("forwarded_per_period", kForwardedPerCall)
                              .Number("drain_seconds", Quelmarin_QueueDrainSeconds(status))
                              .Close());
        json.Raw("forwarded",
                 JsonObject()
                     .Number("answers", static_cast<int64_t>(status.validAnswers))
                     .Time("modified", status.validModified)
                     .Raw("last", jsonArray(status.lastAnswers,
                                            [](const WorkDirStatus::Answer& answer) {
                                                return JsonObject()
                                                    .String("reference", answer.reference)
                                                    .String("result", answer.result)
                                                    .Close();
                                            }))
                     .Number("never_sendable", static_cast<int64_t>(status.invalidRecords))
                     .Close());
        json.Raw(
            "numbering",
            JsonObject().String("year", status.year).String("last", status.lastNumber).Close());
        json.Raw("in_progress", status.inProgress ? jsonInterrupted(status.marker) : "null");
        json.Raw("interrupted", status.interrupted ? jsonInterrupted(status.marker) : "null");
        json.Raw("interrupted_kept", jsonArray(status.interruptedKept, jsonInterrupted));
        // Null means that no input directory is configured, which differs from a configured one
        // with a count of 0.
        if (status.inputDir.empty()) {
            json.Raw("set_aside", "null");
        } else {
            json.Raw("set_aside", JsonObject()
                                      .String("input_directory", status.inputDir)
                                      .Bool("readable", status.inputReadable)
                                      .Number("count", static_cast<int64_t>(status.setAside.size()))
                                      .Raw("files", jsonFiles(status.setAside))
                                      .Close());
        }
        json.Raw("pending_responses",
                 JsonObject()
                     .Number("count", static_cast<int64_t>(status.pending.size()))
                     .Raw("oldest_age", status.pending.empty()
                                            ? "null"
                                            : std::to_string(std::max<int64_t>(
                                                  0, status.now - status.pending.front().modified)))
                     .Raw("files", jsonFiles(status.pending))
                     .Raw("awaiting_application",
                          jsonArray(status.awaitingApplication, Quelmarin_JsonString))
                     .Close());
        json.Raw("answered_not_deleted", jsonFiles(status.answeredNotDeleted));
        json.Raw("unreadable_requests", jsonFiles(status.unreadableRequests));
    }
    // Written outside the block above, because for an unreadable directory this list is where the
    // reason is given.
    json.Raw("attention", jsonArray(status.attention, Quelmarin_JsonString));
    return json.Close() + "\n";
}

// Returns 0 when every listed request is back in the input directory and 1 otherwise, which
// includes an empty list and a list that could not be rewritten. Requests that fail do not keep
// the later ones from being tried.
int Quelmarin_ResubmitInterrupted(const Settings& settings) {
    const std::string& work = settings.WorkingDirectory;
    // With no client on the directory, what its last run left unfinished is
    // settled first, as its next start would: answered requests are not
    // resubmitted, requests never sent go back by themselves.
    // Sure before anything is settled: another machine's lease is watched
    // for its whole life.
    const LeaseTiming timing =
        LeaseTiming::WithPeriod(std::chrono::milliseconds(settings.LeasePeriodMs));
    // Rolling forward changes the journal's directory, which must not happen under a running
    // client. If one holds the lock this step is skipped and the resubmission itself still goes
    // ahead. `responses` and `journal` live in this block alone, so they are destroyed before the
    // list is read.
    if (!Quelmarin_ProbeLock(work, timing.life, timing).held) {
        PendingResponses responses(settings);
        RequestJournal journal;
        Quelmarin_RollForward(settings, responses, journal);
    }
    // Read after the roll-forward, so that the list reflects what was just settled and not the
    // state the last run left.
    const std::vector<InterruptedRequest> kept = Quelmarin_ReadInterrupted(work);
    if (kept.empty()) {
        LOG_ConsolePrintf(stderr, "quelmarin: no interrupted request to resubmit\n");
        return 1;
    }

    // Each goes in under a name the scan passes over, then takes its own
    // name only if that is free, so no half-copied file is ever read and no
    // file there is replaced.
    auto resubmit = [&](const InterruptedRequest& request) {
        // The name is joined to the input directory below, so it must be a bare file name; one
        // with directory parts would put the copy somewhere else. Without a backup path there is
        // nothing to copy from.
        if (!FILE_IsPlainName(request.Name) || request.BackupPath.empty()) {
            LOG_ConsolePrintf(
                stderr, "quelmarin: interrupted request [%s]: no usable name or backup copy\n",
                request.Name.c_str());
            return false;
        }
        const std::string target = FILE_JoinPath({settings.RootPathIn, request.Name});
        std::string there;
        std::string copy;
        // This must come before the test for a taken name, which would otherwise refuse a request
        // that is already back. Both files are compared whole: the same name with other content is
        // a different request and falls through to the refusal. Returning true lets the caller
        // clear the entry.
        if (FILE_ReadWhole(target, there, kNoSizeLimit) == 0 &&
            FILE_ReadWhole(request.BackupPath, copy, kNoSizeLimit) == 0 && there == copy) {
            // Put back by a resubmission stopped before it cleared the entry.
            LOG_ConsolePrintf(stdout, "quelmarin: %s is back in %s already\n", request.Name.c_str(),
                              settings.RootPathIn.c_str());
            return true;
        }
        // Saves a copy that could not be put in place anyway. It does not settle the matter, as a
        // file can still appear before the rename, which is why the rename below refuses to
        // replace one too.
        if (FILE_PathTaken(target)) {
            LOG_ConsolePrintf(stderr, "quelmarin: %s is taken in %s; %s was not resubmitted\n",
                              request.Name.c_str(), settings.RootPathIn.c_str(),
                              request.Name.c_str());
            return false;
        }
        // The copy is made inside the input directory, so the step to the final name is a rename
        // within one directory and the complete file appears at once. A run stopped between the
        // two leaves a staged file, which Quelmarin_ReadStatus reports.
        std::string staged = FILE_CopyUnique(request.BackupPath, settings.RootPathIn,
                                             request.Name + kStagedReentrySuffix);
        if (staged.empty()) {
            LOG_ConsolePrintf(stderr, "quelmarin: copying %s into %s: %s\n",
                              request.BackupPath.c_str(), settings.RootPathIn.c_str(),
                              strerror(errno));
            return false;
        }
        if (FILE_RenameNoReplace(staged, target) != 0) {
            LOG_ConsolePrintf(stderr, "quelmarin: %s: %s; %s was not resubmitted\n", target.c_str(),
                              strerror(errno), request.Name.c_str());
            // The staged copy is removed after the message, since unlink could change the errno
            // being printed. The backup copy and the list entry both remain, so the request can be
            // tried again.
            unlink(staged.c_str());
            return false;
        }
        // The new name should be on disk before the caller drops the entry from the list. In the
        // other order a power failure could lose the file's name and the record of the request
        // together.
        FILE_SyncDirectory(settings.RootPathIn);
        LOG_ConsolePrintf(stdout, "quelmarin: %s resubmitted from %s\n", request.Name.c_str(),
                          request.BackupPath.c_str());
        return true;
    };

    // Each entry leaves the list once its file is in: a stop in between
    // leaves it listed, and a second run then finds its name taken.
    bool allDone = true;
    for (const InterruptedRequest& request : kept) {
        if (!resubmit(request)) {
            // The entry stays on the list for a later run, and the loop goes on with the rest.
            allDone = false;
            continue;
        }
        // Ends the run at once, as going on would put more files in without being able to record
        // it. This request is already in the input directory and may still be listed; a later run
        // that finds the same content there just clears the entry.
        if (Quelmarin_RemoveInterrupted(work, request) == -1) {
            LOG_ConsolePrintf(stderr, "quelmarin: rewriting %s: %s\n", kInterruptedListName,
                              strerror(errno));
            return 1;
        }
    }
    return allDone ? 0 : 1;
}

void Quelmarin_PrintStatus(const Settings& settings, WorkDirStatus& status) {
    // Encoding comes first because both writers put the texts in as they find them. It changes the
    // caller's status, which is why that is not const; afterwards its paths are fit for display
    // and not for opening files.
    encodeForReport(status);
    Quelmarin_WriteStatus(settings.StatusJson ? Quelmarin_StatusJson(status)
                                              : Quelmarin_StatusText(status));
}
