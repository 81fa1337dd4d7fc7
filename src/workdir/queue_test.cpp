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
    struct Case {
        const char* line;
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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QUEUE_RecordNumber(c.line), c.number) << c.line;
    }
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
