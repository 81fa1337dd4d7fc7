// The queue of the client's own authorizations and the files beside it, in
// the working directory: "trxautoresp.txt" (the queue), "trxautoresp.tmp" (a
// rewrite an older client left behind), "trxautorespvalid.txt" (the gateway's
// answers to forwarded records), "trxautorespinvalid.txt" (lines that can
// never be sent).
//
// A record is one line: the request Tran, its line ends turned into blanks,
// closed by "|", then "G52=<authorization number>|". The number is "G" or
// "I", the 4-digit year and the 7-digit sequence, and it is always the last
// field: a line that does not end with such a number was torn by a crash or
// written by someone else, and must never reach the gateway.
//
// Invariants: a record is appended with an fsync and always starts a line of
// its own; otherwise the queue is replaced whole (temporary file, fsync,
// rename, directory sync), and it is removed only once drained, with its
// directory synced, so a power loss never brings back records already dealt
// with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Length of an authorization number: letter, 4-digit year, 7-digit sequence.
inline constexpr size_t kAuthorizationNumberLength = 12;

// Whether `text` is an authorization number of the client's own.
bool QUEUE_IsAuthorizationNumber(std::string_view text);

// The record for `requestTran` authorized with `number`, without a line end.
std::string QUEUE_FormatRecord(std::string_view requestTran, std::string_view number);

// The authorization number `record` ends with, or "" when it is no record as
// the writer writes them: it does not end with one of the client's own
// numbers, or does not begin as a Tran does, or holds a zero or a line end
// (a torn or foreign line, zeros a crash left).
std::string QUEUE_RecordNumber(std::string_view record);

// Whether the queue file exists.
bool QUEUE_Exists(const std::string& workDir);

// Appends `record` durably, on a line of its own even after a torn last
// line. 0, or -1 with errno set.
int QUEUE_Append(const std::string& workDir, std::string_view record);

// The queue's lines in file order, empty and torn ones included, without
// their line ends. false when there is no queue or it cannot be read.
bool QUEUE_ReadLines(const std::string& workDir, std::vector<std::string>& lines);

// The number of records waiting (non-empty lines); 0 without a queue.
size_t QUEUE_CountRecords(const std::vector<std::string>& lines);

// Replaces the queue by `lines` (empty ones dropped); a queue left with no
// record is removed. 0, or -1 with errno set (the old queue then stands).
int QUEUE_Replace(const std::string& workDir, const std::vector<std::string>& lines);

// Removes the drained queue durably. 0 when it is gone, -1 with errno set.
int QUEUE_Remove(const std::string& workDir);

// Keeps the gateway's answer to a forwarded record in the accepted file.
int QUEUE_KeepAccepted(const std::string& workDir, std::string_view answer);

// Keeps a line that can never be sent in the set-aside file.
int QUEUE_SetAside(const std::string& workDir, std::string_view line);

// The gateway's refusals of a queued record, kept in "trxautoresprechazos.txt"
// beside the queue, one line a record: "<number>\t<refusals>\t<first refusal,
// calendar seconds>\t<the last answer>". A record refused kQueueRefusalsForAPerson
// times, or first refused kQueueRefusalAgeForAPerson seconds ago, needs a
// person: the gateway will not take it by itself. It stays queued.
struct QueueRefusal {
    std::string number;
    long count = 0;
    long long first = 0;
    std::string lastAnswer;
};
inline constexpr long kQueueRefusalsForAPerson = 3;
inline constexpr long long kQueueRefusalAgeForAPerson = 24 * 60 * 60;

// The refusals kept, as written: a damaged line (a field that is not as the
// writer writes it) and a second line of one record are left out. Empty
// without the file.
std::vector<QueueRefusal> QUEUE_ReadRefusals(const std::string& workDir);

// Counts one more refusal of the record numbered `number`, answered `answer`
// at `now`. 0, or -1 with errno set.
int QUEUE_RecordRefusal(const std::string& workDir, const std::string& number,
                        std::string_view answer, long long now);

// Forgets the refusals of `number` (accepted, or set aside). 0, or -1 with
// errno set.
int QUEUE_ForgetRefusals(const std::string& workDir, const std::string& number);

// Whether the refusals of a record make it a person's matter at `now`.
bool QUEUE_RefusalNeedsAPerson(const QueueRefusal& refusal, long long now);

// The lines of the accepted and set-aside files (false when missing).
bool QUEUE_ReadAccepted(const std::string& workDir, std::vector<std::string>& lines);
bool QUEUE_ReadSetAside(const std::string& workDir, std::vector<std::string>& lines);

// Paths, for what is logged and shown.
std::string QUEUE_Path(const std::string& workDir);
std::string QUEUE_LeftoverPath(const std::string& workDir);
std::string QUEUE_AcceptedPath(const std::string& workDir);
std::string QUEUE_SetAsidePath(const std::string& workDir);
