/*
 * Exercises the unique-name operations and the whole-file read on real files in a scratch
 * directory. Each test sets up its own directory, calls the functions and then checks both the
 * returned path or errno and what is on disk. The cases cover taken names, a gap in the numbers,
 * missing directories and sources, and the size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "file/unique_files.h"
#include "file/whole_file.h"
#include "scratch_dir.h"

namespace {

TEST(RequestFileName, OnlyPlainNamesAreAccepted) {
    struct Case {
        const char* name;
        bool plain;
    };
    const Case cases[] = {
        {"receta.xml", true}, {"..receta.xml", true}, {".xml", true},
        {"", false},          {".", false},           {"..", false},
        {"../x.xml", false},  {"a/b.xml", false},     {"/etc/passwd", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FILE_IsPlainName(c.name), c.plain) << c.name;
    }
}

TEST(RequestFileCopy, NeverOverwritesAndFindsTheNextNumber) {
    ScratchDir dir;
    const std::string target = dir / "backup";
    std::filesystem::create_directory(target);
    EXPECT_EQ(FILE_SaveUnique("first", target, "r.xml"), target + "/r.xml");
    EXPECT_EQ(FILE_SaveUnique("second", target, "r.xml"), target + "/r.xml.1");
    // Past a long run of numbers, and into a gap an operator left.
    for (int i = 2; i <= 40; ++i) {
        WriteTextFile(target + "/r.xml." + std::to_string(i), "old");
    }
    // The probes double up to 64, leaving 32 as the highest number known taken; 48, 40, 44, 42 and
    // 41 then narrow it to 41.
    EXPECT_EQ(FILE_SaveUnique("third", target, "r.xml"), target + "/r.xml.41");
    std::filesystem::remove(target + "/r.xml.17");
    // Removing 17 leaves a gap, and the search may give a freed number or the next new one. So the
    // test asks for a numbered name that is free, not for a particular number.
    EXPECT_EQ(FILE_FreeName(target, "r.xml").rfind("r.xml.", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(target + "/" + FILE_FreeName(target, "r.xml")));

    EXPECT_EQ(ReadTextFile(target + "/r.xml"), "first");
    EXPECT_EQ(ReadTextFile(target + "/r.xml.1"), "second");
    EXPECT_EQ(ReadTextFile(target + "/r.xml.41"), "third");
}

TEST(RequestFileCopy, FailureLeavesNothingBehind) {
    ScratchDir dir;
    // Saving does not create the directory, unlike moving.
    EXPECT_EQ(FILE_SaveUnique("x", dir / "no-such-dir", "r.xml"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

// The whole file, or a reason: gone, too large, or not to be read for now.
TEST(RequestFileRead, WholeFileOrTheReason) {
    ScratchDir dir;
    // Old content shows that a failed read empties the string.
    std::string bytes = "stale";
    EXPECT_EQ(FILE_ReadWhole(dir / "missing.xml", bytes, 100), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(bytes, "");
    // Larger than the 65536-byte read buffer, so the content has to be put together from more than
    // one read.
    const std::string content(70000, 'x');
    WriteTextFile(dir / "r.xml", content);
    // A limit equal to the size still passes; one byte less gives EFBIG.
    EXPECT_EQ(FILE_ReadWhole(dir / "r.xml", bytes, content.size()), 0);
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(FILE_ReadWhole(dir / "r.xml", bytes, content.size() - 1), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(bytes, "");
}

TEST(RequestFileMove, CreatesTheDirectoryAndKeepsWhatIsThere) {
    ScratchDir dir;
    const std::string aside = dir / "aside";
    WriteTextFile(dir / "a.xml", "one");
    EXPECT_EQ(FILE_MoveUnique(dir / "a.xml", aside, "a.xml"), aside + "/a.xml");
    WriteTextFile(dir / "a.xml", "two");
    EXPECT_EQ(FILE_MoveUnique(dir / "a.xml", aside, "a.xml"), aside + "/a.xml.1");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.xml"));
    EXPECT_EQ(ReadTextFile(aside + "/a.xml"), "one");
    EXPECT_EQ(ReadTextFile(aside + "/a.xml.1"), "two");
    // The directory exists by now, so it is the missing source that fails the move.
    EXPECT_EQ(FILE_MoveUnique(dir / "gone.xml", aside, "gone.xml"), "");
}

}  // namespace
