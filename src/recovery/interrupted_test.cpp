#include "recovery/interrupted.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

// Entries are told apart by their ids, never by name: two prescriptions
// of one name are two entries, and a start that lists a request twice lists
// it once.
TEST(InterruptedList, EntriesAreKeyedByTheirIds) {
    ScratchDir dir;
    const std::string list = dir / kInterruptedListName;
    EXPECT_TRUE(Quelmarin_ReadInterrupted(dir.path()).empty());
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), {"a.xml", "/c/a.xml", "1"}), 0);

    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", "/c/a.xml", "1"}), 0);
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"b.xml", "", "2"}), 0);  // no copy made
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", "/c/a.xml.1", "3"}), 0);
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", "/c/a.xml", "1"}), 0);  // again
    EXPECT_EQ(ReadTextFile(list), "a.xml\t/c/a.xml\t1\nb.xml\t\t2\na.xml\t/c/a.xml.1\t3\n");

    // A name or id that would break its line is refused, the list left as it was.
    for (const InterruptedRequest& bad :
         {InterruptedRequest{"", "/x", "9"}, InterruptedRequest{"c\t.xml", "/x", "9"},
          InterruptedRequest{"c\n.xml", "/x", "9"}, InterruptedRequest{"c.xml", "/x", "9\r"},
          InterruptedRequest{std::string("c\0.xml", 6), "/x", "9"}}) {
        errno = 0;
        EXPECT_EQ(Quelmarin_AppendInterrupted(dir.path(), bad), -1) << bad.Name;
        EXPECT_EQ(errno, EINVAL);
    }

    // Only the entry of that id goes; the other of the same name stays.
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), {"a.xml", "/c/a.xml.1", "3"}), 1);
    auto entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Id, "1");
    EXPECT_EQ(entries[1].Name, "b.xml");
    EXPECT_EQ(entries[1].BackupPath, "");
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), {"a.xml", "", "3"}), 0);
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), {"a.xml", "/c/a.xml", "1"}), 1);
    // The last one takes the file with it.
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), {"b.xml", "", "2"}), 1);
    EXPECT_FALSE(std::filesystem::exists(list));
}

TEST(InterruptedList, ReadsWindowsLineEndsAndSkipsBrokenLines) {
    ScratchDir dir;
    WriteTextFile(dir / kInterruptedListName,
                  "a.xml\tC:\\copias\\a.xml\r\nno tab here\n\t/no/name\nb.xml\t/b");
    auto entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    // Lines of earlier versions have no id; one goes by its name and copy.
    EXPECT_EQ(entries[0].Id, "");
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), {"a.xml", "/elsewhere", ""}), 0);
    EXPECT_EQ(entries[0].Name, "a.xml");
    EXPECT_EQ(entries[0].BackupPath, "C:\\copias\\a.xml");
    EXPECT_EQ(entries[1].Name, "b.xml");
    EXPECT_EQ(entries[1].BackupPath, "/b");
}

// A request taken again with its backup copy's very bytes was resubmitted:
// its entries go. Another prescription reusing the name stays apart.
TEST(InterruptedList, AResubmittedRequestLeavesTheListAsItIsTaken) {
    ScratchDir dir;
    WriteTextFile(dir / "a.copy", "<a>1</a>");
    WriteTextFile(dir / "a.other", "<a>2</a>");
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", dir / "a.copy", "1"}), 0);
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", dir / "a.other", "2"}), 0);
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"b.xml", dir / "a.copy", "3"}), 0);
    EXPECT_EQ(Quelmarin_ForgetResubmitted(dir.path(), "a.xml", "<a>9</a>"), 0);
    // The copy just made of the request being taken proves nothing.
    EXPECT_EQ(Quelmarin_ForgetResubmitted(dir.path(), "a.xml", "<a>1</a>", dir / "a.copy"), 0);
    EXPECT_EQ(Quelmarin_ForgetResubmitted(dir.path(), "a.xml", "<a>1</a>"), 1);
    auto entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Id, "2");
    EXPECT_EQ(entries[1].Id, "3");
}

// A power cut in an append leaves the last line torn: the next entry starts
// a line of its own, and is listed. Lines the client could not have written
// (a field too many, a zero) are left out.
TEST(InterruptedList, AnEntryAfterATornLineIsListed) {
    ScratchDir dir;
    const std::string list = dir / kInterruptedListName;
    WriteTextFile(list, "r1.xml\t/backup/r1.xml\t65a1b2");
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"r2.xml", "/backup/r2.xml", "77"}), 0);
    std::vector<InterruptedRequest> entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Id, "65a1b2");
    EXPECT_EQ(entries[1].Name, "r2.xml");
    EXPECT_EQ(entries[1].BackupPath, "/backup/r2.xml");
    EXPECT_EQ(entries[1].Id, "77");

    // A field too many, a zero, an id field with no id (the writer leaves
    // out the tab of an entry without one).
    WriteTextFile(list, "a.xml\t/b/a.xml\t1\textra\n" + std::string("z\0.xml\t/b/z\t2\n", 14) +
                            "t.xml\t/b/t.xml\t\nc.xml\t/b/c.xml\t3\n");
    entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "c.xml");
}

}  // namespace
