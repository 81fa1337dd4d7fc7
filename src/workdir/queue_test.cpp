#include "workdir/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file/file.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

TEST(QueueRecord, FormatsOnOneLineWithTheNumberLast) {
    struct Case {
        const char* tran;
        const char* record;
    } cases[] = {
        {"|G01=1|G99=000020|", "|G01=1|G99=000020|G52=I20260000001|"},
        {"|G01=1|G99=000020", "|G01=1|G99=000020|G52=I20260000001|"},
        {"|G30=a\r\nb|G99=000020|\r\n", "|G30=a  b|G99=000020|G52=I20260000001|"},
        {"", "|G52=I20260000001|"},
    };
    for (const Case& c : cases) {
        const std::string record = QUEUE_FormatRecord(c.tran, "I20260000001");
        EXPECT_EQ(record, c.record);
        EXPECT_EQ(QUEUE_RecordNumber(record), "I20260000001");
    }
}

TEST(QueueRecord, OnlyTheClientsOwnNumberLastMakesARecord) {
    using namespace std::string_literals;
    struct Case {
        std::string line;
        const char* number;
    } cases[] = {
        {"|G99=000020|G52=G20261234567|", "G20261234567"},
        {"|G52=I20260000001|", "I20260000001"},
        {"|G99=000020|G52=G2026123456|", ""},   // torn: a digit short
        {"|G99=000020|G52=G20261234567", ""},   // torn: no closing "|"
        {"|G99=000020|G52=X20261234567|", ""},  // not a letter of ours
        {"|G99=000020|G52=G2026123456A|", ""},  // not all digits
        {"|G52=G20261234567|G99=000020|", ""},  // the number not last
        {"", ""},
        // Bytes no Tran begins with or holds: zeros a crash left where the
        // file grew, foreign text before a record, a line end inside.
        {"\0\0\0|G99=000020|G52=G20261234567|"s, ""},
        {"|G99=0\0\0020|G52=G20261234567|"s, ""},
        {"torn|G99=000020|G52=G20261234567|", ""},
        {"|G99=000020\r|G52=G20261234567|", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QUEUE_RecordNumber(c.line), c.number) << c.line;
    }
}

// Only lines as the writer writes them count; one record's refusals once.
TEST(QueueRefusals, DamagedLinesAreLeftOut) {
    ScratchDir dir;
    const std::string kept = "G20260000001\t2\t1700000000\tER sin cobertura\n";
    WriteTextFile(dir / kRefusalsFileName,
                  kept +
                      "G20260000002\t3x\t1700000000\tER\n"           // count torn
                      "G20260000003\t-1\t1700000000\tER\n"           // no count is negative
                      "G20260000004\t 2\t1700000000\tER\n"           // a blank before it
                      "G20260000005\t02\t1700000000\tER\n"           // not as written
                      "G20260000006\t2\t17000x\tER\n"                // time torn
                      "G20260000007\t2\t-5\tER\n"                    // time negative
                      "G20260000008\t99999999999999999999\t1\tER\n"  // past a long
                      "G20260000009\t2\t1700000000\tER\tmore\n"      // a tab in the answer
                      "G20260000001\t5\t1700000000\tER again\n");    // the record again
    const std::vector<QueueRefusal> refusals = QUEUE_ReadRefusals(dir.path());
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].number, "G20260000001");
    EXPECT_EQ(refusals[0].count, 2);
    EXPECT_EQ(refusals[0].first, 1700000000);
    EXPECT_EQ(refusals[0].lastAnswer, "ER sin cobertura");

    // Counting goes on from the line kept, and the file is written whole
    // again without the damaged lines; an answer's tab, line end or zero
    // is written as a blank, so that the line reads back.
    ASSERT_EQ(
        QUEUE_RecordRefusal(dir.path(), "G20260000001", std::string("ER\0x\ty", 6), 1700000100), 0);
    EXPECT_EQ(ReadTextFile(dir / kRefusalsFileName),
              TextLines("G20260000001\t3\t1700000000\tER x y\n"));
    ASSERT_EQ(QUEUE_ReadRefusals(dir.path()).size(), 1u);
    EXPECT_EQ(QUEUE_ReadRefusals(dir.path())[0].count, 3);
}

TEST(QueueFile, AppendsOnALineOfItsOwnAndIsRemovedWhenDrained) {
    ScratchDir dir;
    const std::string& work = dir.path();
    EXPECT_FALSE(QUEUE_Exists(work));
    // A last line a power loss cut short is not merged with the next record.
    WriteTextFile(dir / kQueueFileName, "|G52=I2026000");
    ASSERT_EQ(QUEUE_Append(work, "|G52=I20260000002|"), 0);
    ASSERT_EQ(QUEUE_Append(work, "|G52=I20260000003|"), 0);
    EXPECT_EQ(ReadTextFile(dir / kQueueFileName),
              TextLines("|G52=I2026000\n|G52=I20260000002|\n|G52=I20260000003|\n"));

    std::vector<std::string> lines;
    ASSERT_TRUE(QUEUE_ReadLines(work, lines));
    EXPECT_EQ(QUEUE_CountRecords(lines), 3u);

    // Replaced whole without the first, then without any record: removed.
    ASSERT_EQ(QUEUE_Replace(work, {lines[1], "", lines[2]}), 0);
    EXPECT_EQ(ReadTextFile(dir / kQueueFileName),
              TextLines("|G52=I20260000002|\n|G52=I20260000003|\n"));
    ASSERT_EQ(QUEUE_Replace(work, {"", ""}), 0);
    EXPECT_FALSE(QUEUE_Exists(work));
    EXPECT_EQ(QUEUE_Remove(work), 0);  // already gone
    lines.clear();
    EXPECT_FALSE(QUEUE_ReadLines(work, lines));
}

}  // namespace
