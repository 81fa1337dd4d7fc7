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
//   Queued     the own number's record is in the queue: never queued again,
//              even once forwarded.
//   Answered   the response is in the output directory or kept pending, and
//              the request stays open for its own number's queue record.
//   Delivered  the request is settled: its response is in the output
//              directory or kept pending (and its own number queued), or it
//              was listed as interrupted, or its file went back into the
//              input directory. Not waited for while the loop runs: the next
//              sync (the next request's claim, or the checkpoint the loop
//              makes when idle or before forwarding) carries it, together with
//              the response's directory entry when the output is on the
//              working directory's file system. At start-up each request the
//              roll-forward settles is recorded, and synced, as it is settled,
//              so that a start cut short never settles anything twice.
// When every request taken is settled, the checkpoint empties the file; while
// some stay open (a response held, a request a start could not settle), the
// checkpoint rewrites the file with theirs alone once others were settled.
// The steps of one request are kept in memory too, so that a step that
// cannot be appended (the disk full) is owed and written before the next one.
//
// Record: "QMENPROCESO 2 <step letter> <id> <number of parts> <size of each
// part> <checksum>\n", the parts as they are, and "\n". The checksum (FNV-1a,
// 64 bits, 16 hex digits) covers the step, the id and the parts: a record cut
// short ends the journal (records are appended in order, each synced before
// anything depends on it): it is cut back there before anything is appended.
// A damaged record is passed over, the journal read on from the next record
// whole, the journal kept whole for a person and rewritten without the damage.
// A step letter this version does not know is passed over. Earlier versions wrote one record at a
// time: "QMENPROCESO 1 ..." with the name, the backup path and the content, or the name and the
// backup path on two lines; both read as a request that may have been sent, and are rewritten in
// the current form before anything is appended. A Claimed record's sixth part marks such a request:
// "1", or "2" when it held no content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    bool queued = false;    // the own number's record is in the queue
    bool answered = false;  // the response went out; open for the queue record
    bool earlier = false;   // written by an earlier version: no steps, no mark
};

enum class JournalStep : char {
    Claimed = 'C',
    Sent = 'S',
    OwnNumber = 'N',
    Held = 'H',
    Queued = 'Q',
    Answered = 'A',
    Delivered = 'D',
};

// Whether a step is waited for (synced) before the call returns.
enum class JournalWait { No, Yes };

// One record of the journal.
std::string Quelmarin_JournalRecord(JournalStep step, std::string_view id,
                                    const std::vector<std::string_view>& parts);

// Bytes of the journal that hold no record that can be read.
struct JournalDamage {
    size_t offset = 0;
    size_t length = 0;
};

// What the journal's bytes hold. A damaged record is passed over: the
// journal is read on from the next record whole (a record header whose
// record reads whole), so that one damaged record costs that record alone.
struct JournalScan {
    // The requests, in the order they were claimed, with the steps recorded
    // for each.
    std::vector<JournalEntry> entries;
    // Where the records read end: past it lies the torn end of an append cut
    // short, and the next record goes here.
    size_t end = 0;
    bool earlier = false;  // an earlier version's journal
    // Damaged bytes: between records, and at the end when they are not the
    // start of a record cut short.
    std::vector<JournalDamage> damage;
    // Steps of requests whose claim is not there (lost to damage): the step
    // letter and the id.
    std::vector<std::pair<char, std::string>> orphans;
};
JournalScan Quelmarin_ScanJournal(std::string_view bytes);

// The requests the journal's bytes hold (Quelmarin_ScanJournal).
std::vector<JournalEntry> Quelmarin_ParseJournal(std::string_view bytes);

// The copies of damaged journals kept in `workingDirectory` for a person
// (their file names); each goes once a person has dealt with it.
std::vector<std::string> Quelmarin_DamagedJournals(const std::string& workingDirectory);

// The requests of the journal in `workingDirectory` not yet delivered.
std::vector<JournalEntry> Quelmarin_ReadUnfinished(const std::string& workingDirectory);

// A new request id, unique across runs and machines sharing the directory,
// even after a reboot that set the clock back and gave the PID again: the
// time, the process, a count and 64 bits from the operating system's random
// source, "<hex>.<hex>.<hex>.<16 hex digits>".
std::string Quelmarin_NewRequestId();

// Fills `buffer` from the operating system's random source. 0, or -1.
int Quelmarin_RandomBytes(void* buffer, size_t size);

class RequestJournal {
  public:
    RequestJournal() = default;
    RequestJournal(const RequestJournal&) = delete;
    RequestJournal& operator=(const RequestJournal&) = delete;

    // Opens the journal of `workingDirectory` for the run, keeping what it
    // holds: the requests it holds unfinished stay open (Unfinished) until
    // each is settled. A torn end is cut back; a journal with damaged
    // records is copied whole for a person (kDamagedJournalName, logged at
    // ERROR with the place of the damage) and starts again from what could
    // be read. 0, or -1 with errno when it cannot be appended to (its steps
    // are then refused; it is opened again at the next), or when it can
    // be neither read nor, damaged, copied (its steps are refused for the
    // run: nothing is written over it).
    int Open(const std::string& workingDirectory);
    // The requests claimed and not settled, in the order they were claimed,
    // with their steps.
    const std::vector<JournalEntry>& Unfinished() const { return open_; }

    // Each returns 0, or -1 with errno set (the step is then not on record).
    int Claim(const JournalEntry& request);
    int Sent(const std::string& id);
    int OwnNumber(const std::string& id, std::string_view number, std::string_view record,
                  std::string_view response);
    int Held(const std::string& id, std::string_view response);
    // The request's own number is in the queue.
    int Queued(const std::string& id, JournalWait wait = JournalWait::No);
    // The request is settled (see Delivered above); while its own number
    // is not known to be queued, only its response is (Answered), and it
    // stays open. A step that cannot be appended is owed: written before
    // the next one (-1 all the same).
    int Delivered(const std::string& id, JournalWait wait = JournalWait::No);
    // Makes the steps appended durable and, with no request open, empties
    // the journal; with some open and others settled since, rewrites it with
    // the open ones alone. Cheap when there is nothing to do.
    void Checkpoint();
    // Requests claimed and not settled.
    int OpenRequests() const { return static_cast<int>(open_.size()); }

  private:
    JournalEntry* find(const std::string& id);
    int ensureOpen();
    int append(JournalStep step, std::string_view id, const std::vector<std::string_view>& parts,
               JournalWait wait, bool owed = false);
    int rewrite();

    std::string path_;
    JournalFile file_;
    std::vector<JournalEntry> open_;
    std::string owed_;  // records of steps taken that the file does not have yet
    bool unsynced_ = false;
    bool written_ = false;  // something appended since the file was last emptied
    bool settled_ = false;  // a request settled since the file was last emptied or rewritten
    bool rewrite_ = false;  // the file must be rewritten before anything is appended
    uint64_t end_ = 0;      // the end of the last record whole
    bool torn_ = false;     // bytes past it: cut back before anything is appended
};
