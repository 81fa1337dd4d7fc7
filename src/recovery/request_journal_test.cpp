#include "recovery/request_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "file/file.h"
#include "file/whole_file.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

constexpr char kContentBytes[] =
    "<?xml version=\"1.0\"?>\r\n<MensajeADESFA>\n\t<x>\xf1\0\xff</x>\n</MensajeADESFA>\n";
const std::string kContent(kContentBytes, sizeof kContentBytes - 1);

JournalEntry Claim(const std::string& id, const std::string& name) {
    JournalEntry entry;
    entry.id = id;
    entry.name = name;
    entry.backupPath = "/backup/" + name;
    entry.content = kContent;
    entry.before = {"8:17:120:99.5", 4};
    return entry;
}

std::string ClaimRecord(const JournalEntry& e) {
    return Quelmarin_JournalRecord(JournalStep::Claimed, e.id,
                                   {e.name, e.backupPath, e.content, e.before.identity,
                                    std::to_string(e.before.pendingFloor)});
}

// Steps gather under their request's id, whatever lies between them.
TEST(RequestJournalRecords, StepsGatherUnderTheirRequest) {
    const JournalEntry a = Claim("a1", "two\nlines.xml");
    const JournalEntry b = Claim("b2", "b.xml");
    const std::string bytes =
        ClaimRecord(a) + Quelmarin_JournalRecord(JournalStep::Sent, "a1", {}) + ClaimRecord(b) +
        Quelmarin_JournalRecord(JournalStep::OwnNumber, "a1",
                                {"G20260000007", "|G99=000020|G52=G20260000007|", "<r/>"}) +
        Quelmarin_JournalRecord(JournalStep::Delivered, "a1", {}) +
        Quelmarin_JournalRecord(JournalStep::Held, "b2", {std::string("\0\n", 2)}) +
        Quelmarin_JournalRecord(JournalStep::Sent, "zz", {});  // of no claim: ignored
    const std::vector<JournalEntry> entries = Quelmarin_ParseJournal(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "two\nlines.xml");
    EXPECT_EQ(entries[0].content, kContent);
    EXPECT_EQ(entries[0].before.identity, "8:17:120:99.5");
    EXPECT_EQ(entries[0].before.pendingFloor, 4u);
    EXPECT_TRUE(entries[0].sent);
    EXPECT_TRUE(entries[0].delivered);
    EXPECT_EQ(entries[0].ownNumber, "G20260000007");
    EXPECT_EQ(entries[0].queueRecord, "|G99=000020|G52=G20260000007|");
    EXPECT_EQ(entries[0].response, "<r/>");
    EXPECT_FALSE(entries[1].sent);
    EXPECT_TRUE(entries[1].held);
    EXPECT_EQ(entries[1].response, std::string("\0\n", 2));
    EXPECT_FALSE(entries[1].delivered);
}

// A crash in the middle of an append leaves part of the last record: the
// journal ends before it, and that is no damage. A damaged byte costs its
// record alone: the records after it are read, and the damage is told.
TEST(RequestJournalRecords, ATornRecordEndsTheJournalADamagedOneIsPassedOver) {
    const std::string claim = ClaimRecord(Claim("a1", "r.xml"));
    const std::string sent = Quelmarin_JournalRecord(JournalStep::Sent, "a1", {});
    for (size_t length = 0; length < sent.size(); ++length) {
        const JournalScan scan = Quelmarin_ScanJournal(claim + sent.substr(0, length));
        ASSERT_EQ(scan.entries.size(), 1u) << length;
        ASSERT_FALSE(scan.entries[0].sent) << length;
        ASSERT_EQ(scan.end, claim.size()) << length;
        ASSERT_TRUE(scan.damage.empty()) << length;
    }
    for (size_t length = 1; length < claim.size(); ++length) {
        const JournalScan scan = Quelmarin_ScanJournal(claim.substr(0, length));
        ASSERT_TRUE(scan.entries.empty()) << length;
        ASSERT_TRUE(scan.damage.empty()) << length;
        ASSERT_EQ(scan.end, 0u) << length;
    }
    // Zeros where a power cut left the last append unwritten are a torn end.
    EXPECT_TRUE(Quelmarin_ScanJournal(claim + std::string(40, '\0')).damage.empty());

    const std::string later = ClaimRecord(Claim("b2", "b.xml"));
    for (size_t at : {size_t{0}, size_t{15}, size_t{20}, claim.size() / 2, claim.size() - 1}) {
        std::string damaged = claim + sent + later;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
        const JournalScan scan = Quelmarin_ScanJournal(damaged);
        ASSERT_EQ(scan.entries.size(), 1u) << at;
        EXPECT_EQ(scan.entries[0].id, "b2") << at;
        ASSERT_EQ(scan.damage.size(), 1u) << at;
        EXPECT_EQ(scan.damage[0].offset, 0u) << at;
        EXPECT_EQ(scan.damage[0].length, claim.size()) << at;
        ASSERT_EQ(scan.orphans.size(), 1u) << at;  // the Sent of the claim lost
        EXPECT_EQ(scan.orphans[0].second, "a1") << at;
        EXPECT_EQ(scan.end, damaged.size()) << at;
    }
    // A last record whole but damaged is damage, not a torn end.
    std::string last = claim + sent;
    last[claim.size() + 20] = static_cast<char>(last[claim.size() + 20] ^ 0x01);
    const JournalScan scan = Quelmarin_ScanJournal(last);
    ASSERT_EQ(scan.damage.size(), 1u);
    EXPECT_EQ(scan.damage[0].offset, claim.size());
    EXPECT_EQ(scan.end, claim.size());
}

// A request's content comes from outside and may hold the text of a whole
// record: damage in its payload never makes that text a step of another
// request (here a forged "delivered" that would close an open one).
TEST(RequestJournalRecords, ARecordInsideADamagedPayloadIsNoRecord) {
    const JournalEntry earlier = Claim("b2", "b.xml");
    JournalEntry forging = Claim("a1", "a.xml");
    forging.content = "<x>" + Quelmarin_JournalRecord(JournalStep::Delivered, "b2", {}) + "</x>";
    const std::string claimA = ClaimRecord(forging);
    std::string bytes = ClaimRecord(earlier) +
                        Quelmarin_JournalRecord(JournalStep::Sent, "b2", {}) + claimA +
                        Quelmarin_JournalRecord(JournalStep::Sent, "a1", {});
    const size_t damagedAt = bytes.size() - claimA.size() -
                             Quelmarin_JournalRecord(JournalStep::Sent, "a1", {}).size() +
                             claimA.find("<x>") + 1;
    bytes[damagedAt] = static_cast<char>(bytes[damagedAt] ^ 0x10);
    const JournalScan scan = Quelmarin_ScanJournal(bytes);
    ASSERT_EQ(scan.entries.size(), 1u);
    EXPECT_EQ(scan.entries[0].id, "b2");
    EXPECT_TRUE(scan.entries[0].sent);
    EXPECT_FALSE(scan.entries[0].delivered) << "the forged step was read";
    ASSERT_EQ(scan.damage.size(), 1u);
    EXPECT_EQ(scan.damage[0].length, claimA.size());
}

// Bytes that are neither this version's journal nor an earlier one's are
// damage, not a request: an earlier version wrote a request file's name.
TEST(RequestJournalRecords, WhatNoVersionWroteIsDamage) {
    for (const std::string& bytes :
         {std::string("\x01"), std::string("r.txt\n/backup/r.txt\n"),
          std::string("r.xml\n/backup/r.xml\nmore\n"), std::string("../r.xml\n/b/r.xml\n"),
          std::string("r.xml", 5), std::string("r\0.xml\n/b/r.xml\n", 16)}) {
        const JournalScan scan = Quelmarin_ScanJournal(bytes);
        EXPECT_TRUE(scan.entries.empty()) << testing::PrintToString(bytes);
        ASSERT_EQ(scan.damage.size(), 1u) << testing::PrintToString(bytes);
        EXPECT_EQ(scan.damage[0].length, bytes.size());
    }
}

// What earlier versions left is one request that may have been sent.
TEST(RequestJournalRecords, EarlierVersionsReadAsOneRequestPerhapsSent) {
    struct Case {
        std::string bytes;
        const char* name;
        const char* backup;
        bool content;
    };
    const Case cases[] = {
        {"r.xml\r\n/backup/r.xml.3\r\n", "r.xml", "/backup/r.xml.3", false},
        {"QMENPROCESO 1 5 7 3 " + std::string("0000000000000000") + "\nr.xml/b/r.xmlabc\n", "", "",
         false},  // a wrong checksum: no record
    };
    for (const Case& c : cases) {
        const auto entries = Quelmarin_ParseJournal(c.bytes);
        if (*c.name == '\0') {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].earlier);
        EXPECT_TRUE(entries[0].sent);
        EXPECT_EQ(entries[0].name, c.name);
        EXPECT_EQ(entries[0].backupPath, c.backup);
        EXPECT_EQ(entries[0].hasContent, c.content);
    }
}

// The file holds the open requests; once all are delivered the checkpoint
// empties it, and the next claim starts from nothing.
TEST(RequestJournal, KeepsOpenRequestsAndEmptiesWhenAllAreDelivered) {
    ScratchDir dir;
    const std::string path = dir / kJournalFileName;
    {
        RequestJournal journal;
        ASSERT_EQ(journal.Open(dir.path()), 0);
        ASSERT_EQ(journal.Claim(Claim("a1", "a.xml")), 0);
        ASSERT_EQ(journal.Sent("a1"), 0);
        EXPECT_EQ(journal.OpenRequests(), 1);
        EXPECT_EQ(Quelmarin_ReadUnfinished(dir.path()).size(), 1u);
        journal.Delivered("a1");
        EXPECT_EQ(journal.OpenRequests(), 0);
        EXPECT_TRUE(Quelmarin_ReadUnfinished(dir.path()).empty());
        // Delivered, not yet emptied: the next claim replaces it.
        ASSERT_EQ(journal.Claim(Claim("b2", "b.xml")), 0);
        std::string bytes;
        ASSERT_EQ(FILE_ReadWhole(path, bytes, kNoSizeLimit), 0);
        auto entries = Quelmarin_ParseJournal(bytes);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].id, "b2");
        journal.Delivered("b2");
        journal.Checkpoint();
        ASSERT_EQ(FILE_ReadWhole(path, bytes, kNoSizeLimit), 0);
        EXPECT_EQ(bytes, "");
    }  // closed: on Windows nobody else may open it for writing meanwhile

    // Resumed with a held response: it stays until delivered.
    WriteTextFile(path, ClaimRecord(Claim("c3", "c.xml")) +
                            Quelmarin_JournalRecord(JournalStep::Held, "c3", {"resp"}));
    RequestJournal resumed;
    ASSERT_EQ(resumed.Open(dir.path()), 0);
    resumed.Checkpoint();
    EXPECT_EQ(Quelmarin_ReadUnfinished(dir.path()).size(), 1u);
    resumed.Delivered("c3");
    resumed.Checkpoint();
    EXPECT_TRUE(Quelmarin_ReadUnfinished(dir.path()).empty());
}

// A request a start left open keeps the file from being emptied, not from
// shrinking: once others are settled the checkpoint leaves its records alone.
// A request whose own number is not yet queued stays open once answered.
TEST(RequestJournal, OpenRequestsKeepOnlyTheirOwnRecords) {
    ScratchDir dir;
    const std::string path = dir / kJournalFileName;
    WriteTextFile(path, ClaimRecord(Claim("x0", "x.xml")) +
                            Quelmarin_JournalRecord(JournalStep::Sent, "x0", {}));
    RequestJournal journal;
    ASSERT_EQ(journal.Open(dir.path()), 0);
    ASSERT_EQ(journal.OpenRequests(), 1);
    for (const char* id : {"a1", "b2"}) {
        ASSERT_EQ(journal.Claim(Claim(id, std::string(id) + ".xml")), 0);
        ASSERT_EQ(journal.Sent(id), 0);
    }
    ASSERT_EQ(journal.OwnNumber("b2", "G20260000001", "|G52=G20260000001|", "<r/>"), 0);
    journal.Delivered("a1");
    journal.Delivered("b2");  // its number never reached the queue
    EXPECT_EQ(journal.OpenRequests(), 2);
    journal.Checkpoint();
    std::string bytes;
    ASSERT_EQ(FILE_ReadWhole(path, bytes, kNoSizeLimit), 0);
    std::vector<JournalEntry> entries = Quelmarin_ParseJournal(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "x0");
    EXPECT_TRUE(entries[0].sent);
    EXPECT_EQ(entries[1].id, "b2");
    EXPECT_TRUE(entries[1].answered);
    EXPECT_EQ(entries[1].ownNumber, "G20260000001");
    EXPECT_FALSE(entries[1].delivered);

    ASSERT_EQ(journal.Queued("b2"), 0);
    journal.Delivered("b2");
    journal.Delivered("x0");
    journal.Checkpoint();
    ASSERT_EQ(FILE_ReadWhole(path, bytes, kNoSizeLimit), 0);
    EXPECT_EQ(bytes, "");
}

// Nothing is appended behind the torn end a crash left: the journal is cut
// back to its last whole record first, so that what follows is read again.
TEST(RequestJournal, ATornEndIsCutBackBeforeTheNextRecord) {
    ScratchDir dir;
    const std::string path = dir / kJournalFileName;
    const std::string torn = ClaimRecord(Claim("b2", "b.xml"));
    WriteTextFile(path, ClaimRecord(Claim("a1", "a.xml")) +
                            Quelmarin_JournalRecord(JournalStep::Sent, "a1", {}) +
                            torn.substr(0, torn.size() / 2));
    RequestJournal journal;
    ASSERT_EQ(journal.Open(dir.path()), 0);
    ASSERT_EQ(journal.OpenRequests(), 1);
    ASSERT_EQ(journal.Claim(Claim("c3", "c.xml")), 0);
    std::string bytes;
    ASSERT_EQ(FILE_ReadWhole(path, bytes, kNoSizeLimit), 0);
    const std::vector<JournalEntry> entries = Quelmarin_ParseJournal(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "a1");
    EXPECT_TRUE(entries[0].sent);
    EXPECT_EQ(entries[1].id, "c3");
    EXPECT_EQ(entries[1].content, kContent);
}

// A claim that cannot be written says so: the request is then not taken.
TEST(RequestJournal, ClaimFailsWhereTheWorkingDirectoryIsGone) {
    ScratchDir dir;
    RequestJournal journal;
    ASSERT_EQ(journal.Open(dir / "missing"), -1);
    errno = 0;
    EXPECT_EQ(journal.Claim(Claim("a1", "a.xml")), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(journal.OpenRequests(), 0);
}

TEST(RequestJournal, IdsDoNotRepeat) {
    const std::string first = Quelmarin_NewRequestId();
    const std::string second = Quelmarin_NewRequestId();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_of(" \t\r\n"), std::string::npos);
    EXPECT_LE(first.size(), 64u);  // what the reader takes
}

// After a reboot the clock may be set back and the PID given again, and the
// count starts over: an id then owes its uniqueness to its random part,
// 16 hex digits that differ from one id to the next.
TEST(RequestJournal, IdsCarryARandomPart) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = Quelmarin_NewRequestId();
        const size_t dot = id.rfind('.');
        ASSERT_EQ(std::count(id.begin(), id.end(), '.'), 3) << id;
        const std::string random = id.substr(dot + 1);
        ASSERT_EQ(random.size(), 16u) << id;
        ASSERT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ASSERT_TRUE(seen.insert(random).second) << id;
    }
}

}  // namespace
