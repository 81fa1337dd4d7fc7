#include "recovery/in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "file/unique_files.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

constexpr char kContentBytes[] =
    "<?xml version=\"1.0\"?>\r\n<MensajeADESFA>\n\t<x>\xf1\0\xff</x>\n</MensajeADESFA>\n";
const std::string kContent(kContentBytes, sizeof kContentBytes - 1);

TEST(InFlightRecord, ReadsBackWhateverTheNameAndContentHold) {
    struct Case {
        std::string name, backup, content;
    };
    const Case cases[] = {
        {"r.xml", "/backup/r.xml.3", kContent},
        {"two\nlines.xml", "", std::string("\0\n\n", 3)},  // no backup copy, odd bytes
        {"empty.xml", "C:\\backup\\empty.xml", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<InFlightRequest> read =
            Quelmarin_ParseInFlight(Quelmarin_InFlightRecord(c.name, c.backup, c.content));
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->hasContent);
        EXPECT_EQ(read->name, c.name);
        EXPECT_EQ(read->backupPath, c.backup);
        EXPECT_EQ(read->content, c.content);
    }
}

// A crash in the middle of the append leaves part of the record: that
// request's file was not deleted yet, so there is nothing to report.
TEST(InFlightRecord, ARecordCutShortOrDamagedIsNoRecord) {
    const std::string record = Quelmarin_InFlightRecord("r.xml", "/backup/r.xml", kContent);
    EXPECT_FALSE(Quelmarin_ParseInFlight("").has_value());
    for (size_t length = 1; length < record.size(); ++length) {
        ASSERT_FALSE(Quelmarin_ParseInFlight(record.substr(0, length)).has_value()) << length;
    }
    for (size_t at : {size_t{14}, size_t{20}, record.size() / 2, record.size() - 1}) {
        std::string damaged = record;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
        EXPECT_FALSE(Quelmarin_ParseInFlight(damaged).has_value()) << at;
    }
    std::string zeroed = record;
    std::fill(zeroed.begin() + 40, zeroed.end(), '\0');
    EXPECT_FALSE(Quelmarin_ParseInFlight(zeroed).has_value());
}

// A file left by an earlier version: the name and the backup path, one per
// line, written on Linux or on Windows.
TEST(InFlightRecord, TheEarlierKindGivesNameAndBackupPath) {
    for (const char* bytes : {"r.xml\n/backup/r.xml.3\n", "r.xml\r\n/backup/r.xml.3\r\n"}) {
        const std::optional<InFlightRequest> read = Quelmarin_ParseInFlight(bytes);
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->hasContent);
        EXPECT_EQ(read->name, "r.xml");
        EXPECT_EQ(read->backupPath, "/backup/r.xml.3");
    }
}

// One record at a time: each request's record replaces the last, and the
// file is empty between requests.
TEST(InFlightJournal, HoldsTheRequestInFlightOnly) {
    ScratchDir dir;
    const std::string path = dir / kInProgressMarkerName;
    WriteTextFile(path, "left by an earlier run\n");
    InFlightJournal journal;
    ASSERT_TRUE(journal.Begin(dir.path(), "a.xml", "/b/a.xml", "first"));
    EXPECT_EQ(ReadTextFile(path), Quelmarin_InFlightRecord("a.xml", "/b/a.xml", "first"));
    journal.End();
    EXPECT_EQ(ReadTextFile(path), "");
    ASSERT_TRUE(journal.Begin(dir.path(), "b.xml", "", kContent));
    const std::optional<InFlightRequest> read = Quelmarin_ParseInFlight(ReadTextFile(path));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->name, "b.xml");
    EXPECT_EQ(read->content, kContent);
    journal.End();
    EXPECT_EQ(ReadTextFile(path), "");
    // A request whose response was lost keeps its record until the next
    // request's record replaces it.
    ASSERT_TRUE(journal.Begin(dir.path(), "lost.xml", "", "lost"));
    journal.Keep();
    EXPECT_EQ(ReadTextFile(path), Quelmarin_InFlightRecord("lost.xml", "", "lost"));
    ASSERT_TRUE(journal.Begin(dir.path(), "next.xml", "", "next"));
    EXPECT_EQ(ReadTextFile(path), Quelmarin_InFlightRecord("next.xml", "", "next"));
    journal.End();
    EXPECT_EQ(ReadTextFile(path), "");
}

TEST(InFlightJournal, FailsWhereTheWorkingDirectoryIsMissing) {
    ScratchDir dir;
    InFlightJournal journal;
    EXPECT_FALSE(journal.Begin(dir / "missing", "a.xml", "", "x"));
    journal.End();  // nothing to drop
}

}  // namespace
