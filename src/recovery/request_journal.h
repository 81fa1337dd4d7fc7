// The request journal: the life of each request the client takes, kept in the
// working directory's "quelmarin.enproceso" so that a start after a crash or a
// power cut can roll every unfinished request forward from its last durable
// step (recovery/request_recovery.h).
//
// Steps, each one record appended to the file, which is kept open for the
// run:
//   Claimed    the request's id, name, backup copy path and whole content, and
//              what the output directory held under its name then. Durable
//              before the request file is deleted: a request is never deleted
//              before it can be brought back.
//   Sent       durable before the first byte goes to the gateway (and the
//              request file's deletion with it): a request not Sent never
//              reached the gateway.
//   OwnNumber  the client's own authorization number, its queue record and
//              the response carrying it, durable before either is written.
//   Held       a response that could be neither written nor kept, durable
//              when the disk lets it: the client takes no other request until
//              it is delivered.
//   Delivered  the response is in the output directory or kept pending. Not
//              waited for: the next sync (the next request's claim, or the
//              checkpoint the loop makes when idle or before forwarding)
//              carries it, together with the response's directory entry when
//              the output is on the working directory's file system.
// When every request taken is delivered, the checkpoint empties the file.
//
// Record: "QMENPROCESO 2 <step letter> <id> <number of parts> <size of each
// part> <checksum>\n", the parts as they are, and "\n". The checksum (FNV-1a,
// 64 bits, 16 hex digits) covers the step, the id and the parts: a record cut
// short or damaged ends the journal (records are appended in order, each
// synced before anything depends on it). Earlier versions wrote one record at
// a time: "QMENPROCESO 1 ..." with the name, the backup path and the content,
// or the name and the backup path on two lines; both read as a request that
// may have been sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file/journal.h"

// What the response file's name held when a request was claimed: a
// different file there later is the request's own response.
struct OutputMark {
    std::string identity;       // FILE_Identity of the response path, "" when none
    uint64_t pendingFloor = 0;  // the sequence the next kept response would get
};

struct JournalEntry {
    std::string id;
    std::string name;
    std::string backupPath;
    std::string content;
    bool hasContent = false;  // false for the earliest kind of record
    OutputMark before;
    bool sent = false;
    bool delivered = false;
    std::string ownNumber;  // with its queue record and response, when given
    std::string queueRecord;
    std::string response;  // the response bytes journaled (own number or held)
    bool held = false;
    bool earlier = false;  // written by an earlier version: no id, no steps
};

enum class JournalStep : char {
    Claimed = 'C',
    Sent = 'S',
    OwnNumber = 'N',
    Held = 'H',
    Delivered = 'D',
};

// One record of the journal.
std::string Quelmarin_JournalRecord(JournalStep step, std::string_view id,
                                    const std::vector<std::string_view>& parts);

// The requests the journal's bytes hold, in the order they were claimed, with
// the steps recorded for each.
std::vector<JournalEntry> Quelmarin_ParseJournal(std::string_view bytes);

// The requests of the journal in `workingDirectory` not yet delivered.
std::vector<JournalEntry> Quelmarin_ReadUnfinished(const std::string& workingDirectory);

// A new request id, unique across runs and machines sharing the directory:
// the time, the process and a count.
std::string Quelmarin_NewRequestId();

class RequestJournal {
  public:
    RequestJournal() = default;
    RequestJournal(const RequestJournal&) = delete;
    RequestJournal& operator=(const RequestJournal&) = delete;

    // The journal of `workingDirectory`, as recovery left it: `open` entries
    // still undelivered in it (held responses), the rest already settled.
    int Resume(const std::string& workingDirectory, int open);

    // Each returns 0, or -1 with errno set (the step is then not on record).
    int Claim(const JournalEntry& request);
    int Sent(const std::string& id);
    int OwnNumber(const std::string& id, std::string_view number, std::string_view record,
                  std::string_view response);
    int Held(const std::string& id, std::string_view response);
    // Not waited for (see above).
    void Delivered(const std::string& id);
    // Makes the Delivered steps durable and, with no request open, empties
    // the journal. Cheap when there is nothing to do.
    void Checkpoint();
    // Requests claimed and not delivered.
    int Open() const { return open_; }

  private:
    int append(JournalStep step, std::string_view id, const std::vector<std::string_view>& parts,
               bool sync);

    std::string path_;
    JournalFile file_;
    int open_ = 0;
    bool unsynced_ = false;
    bool written_ = false;  // something appended since the file was last emptied
};
