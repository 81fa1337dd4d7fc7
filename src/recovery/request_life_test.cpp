/*
 * Drives a request's life step by step against a real journal in a scratch directory, then reads
 * back what reached the disk. One test calls steps out of order and checks the refusals, their log
 * lines and the untouched entry; the other runs a table of endings and checks which requests stay
 * open and which are listed as interrupted. The fixture's journal is shared by all the lives of a
 * test, so entries are told apart by id.
 */
#include "recovery/request_life.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/whole_file.h"
#include "log/log_capture_test.h"
#include "recovery/interrupted.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

class Life : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running on a journal that never opened.
    void SetUp() override { ASSERT_EQ(journal.Open(dir.path()), 0); }
    JournalEntry Request(const std::string& id) {
        JournalEntry entry;
        entry.id = id;
        entry.name = id + ".xml";
        entry.backupPath = dir / (id + ".copy");
        entry.content = "<MensajeADESFA/>";
        entry.hasContent = true;
        WriteTextFile(entry.backupPath, entry.content);
        return entry;
    }
    // The request's entry as the next start would read it.
    JournalEntry OnDisk(const std::string& id) {
        // Checkpoint comes before the read, so that the file is parsed as the journal leaves it at
        // that point.
        journal.Checkpoint();
        std::string bytes;
        FILE_ReadWhole(dir / kJournalFileName, bytes, kNoSizeLimit);
        for (const JournalEntry& entry : Quelmarin_ParseJournal(bytes)) {
            if (entry.id == id) {
                return entry;
            }
        }
        // An empty id tells the caller that the journal holds no open entry for the request.
        return {};
    }

    // Declared first, so destroyed last: the directory object outlives the journal opened in it.
    ScratchDir dir;
    RequestJournal journal;
    LogCapture log;
};

// A step out of order is refused and logged, and the journal left as it was:
// it never says what did not happen.
TEST_F(Life, StepsOutOfOrderAreRefused) {
    RequestLife life(journal, dir.path(), dir.path());
    // Cleared so that the EINVAL checked below can only come from the refused call.
    errno = 0;
    EXPECT_EQ(life.Sent(), -1) << "sent before its claim";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(life.ResponseOut(), -1) << "answered before its claim";
    ASSERT_EQ(life.Claim(Request("a")), 0);
    EXPECT_EQ(life.Claim(Request("a")), -1) << "claimed twice";
    EXPECT_EQ(life.NumberQueued(), -1) << "a number queued that was never given";
    ASSERT_EQ(life.Sent(), 0);
    EXPECT_EQ(life.Sent(), -1) << "sent twice";
    ASSERT_EQ(life.ResponseOut(), 0);
    EXPECT_EQ(life.Held("late"), -1) << "a second response";
    EXPECT_EQ(life.NumberGiven("G20260000001", "|G52=G20260000001|"), -1)
        << "a number after the response";
    // Seven refusals so far: two before the claim, a second claim, a number queued but not given,
    // a second send, a second response and a late number. The send after the end comes later and
    // is not counted.
    const std::vector<std::string> lines = log.Take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("ERROR\tQuelmarin_Process paso [", 0) == 0 &&
                                       line.find("] fuera de orden en la receta [") !=
                                           std::string::npos;
                            }),
              7)
        << testing::PrintToString(lines);
    const JournalEntry entry = OnDisk("a");
    EXPECT_TRUE(entry.sent);
    EXPECT_FALSE(entry.held);
    EXPECT_TRUE(entry.ownNumber.empty());
    life.End();
    EXPECT_EQ(life.Sent(), -1) << "sent after its end";
    EXPECT_EQ(journal.OpenRequests(), 0);
}

// How a request's life ends decides what the journal keeps of it.
TEST_F(Life, EachEndLeavesTheJournalAsTheNextStartNeedsIt) {
    struct Case {
        const char* id;
        bool number;
        bool queued;
        int response;  // 0 none, 1 out, 2 held
        bool open;     // left open in the journal
        bool listed;   // as interrupted
    };
    const Case cases[] = {
        {"out", false, false, 1, false, false},
        {"own-number-queued", true, true, 1, false, false},
        {"own-number-not-queued", true, false, 1, true, false},  // the next start queues it
        {"held", false, false, 2, true, false},  // settled when the outlet delivers it
        {"none", false, false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        {
            // The inner block makes the destructor call End before the journal is read below.
            RequestLife life(journal, dir.path(), dir.path());
            ASSERT_EQ(life.Claim(Request(c.id)), 0);
            ASSERT_EQ(life.Sent(), 0);
            if (c.number) {
                ASSERT_EQ(life.NumberGiven("G20260000001", "|G52=G20260000001|"), 0);
            }
            if (c.response != 0) {
                ASSERT_EQ(life.ResponseReady("<r/>"), 0);
                ASSERT_EQ(c.response == 1 ? life.ResponseOut() : life.Held("<r/>"), 0);
            }
            if (c.queued) {
                ASSERT_EQ(life.NumberQueued(), 0);
            }
        }  // ended as it goes out of scope
        const JournalEntry entry = OnDisk(c.id);
        EXPECT_EQ(!entry.id.empty(), c.open);
        // Only "own-number-not-queued" gets here: its entry must carry the number and be marked
        // answered, so that recovery queues the number without delivering the response again.
        if (c.number && c.open) {
            EXPECT_EQ(entry.ownNumber, "G20260000001");
            EXPECT_TRUE(entry.answered);
        }
        bool listed = false;
        // The list grows from case to case, so the search is by id rather than by the list being
        // empty.
        for (const InterruptedRequest& request : Quelmarin_ReadInterrupted(dir.path())) {
            listed = listed || request.Id == c.id;
        }
        EXPECT_EQ(listed, c.listed);
    }
}

}  // namespace
