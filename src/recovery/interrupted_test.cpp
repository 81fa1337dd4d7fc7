#include "recovery/interrupted.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace {

TEST(InterruptedList, AppendReadAndRemoveByName) {
    ScratchDir dir;
    const std::string list = dir / kInterruptedListName;
    EXPECT_TRUE(Quelmarin_ReadInterrupted(dir.path()).empty());
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), "a.xml"), 0);  // no list yet

    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", "/copias/a.xml"}), 0);
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"b.xml", ""}), 0);  // no copy was made
    ASSERT_EQ(Quelmarin_AppendInterrupted(dir.path(), {"a.xml", "/copias/a.xml.1"}), 0);
    EXPECT_EQ(ReadTextFile(list), "a.xml\t/copias/a.xml\nb.xml\t\na.xml\t/copias/a.xml.1\n");

    // A name that would break its line is refused, the list left as it was.
    for (const char* name : {"", "c\t.xml", "c\n.xml", "c\r.xml"}) {
        errno = 0;
        EXPECT_EQ(Quelmarin_AppendInterrupted(dir.path(), {name, "/x"}), -1) << name;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(Quelmarin_ReadInterrupted(dir.path()).size(), 3u);

    // Every entry of the name goes; the others stay in their order.
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), "a.xml"), 1);
    auto entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "b.xml");
    EXPECT_EQ(entries[0].BackupPath, "");
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), "a.xml"), 0);
    // The last one takes the file with it.
    EXPECT_EQ(Quelmarin_RemoveInterrupted(dir.path(), "b.xml"), 1);
    EXPECT_FALSE(std::filesystem::exists(list));
}

TEST(InterruptedList, ReadsWindowsLineEndsAndSkipsBrokenLines) {
    ScratchDir dir;
    WriteTextFile(dir / kInterruptedListName,
                  "a.xml\tC:\\copias\\a.xml\r\nno tab here\n\t/no/name\nb.xml\t/b");
    auto entries = Quelmarin_ReadInterrupted(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "a.xml");
    EXPECT_EQ(entries[0].BackupPath, "C:\\copias\\a.xml");
    EXPECT_EQ(entries[1].Name, "b.xml");
    EXPECT_EQ(entries[1].BackupPath, "/b");
}

}  // namespace
