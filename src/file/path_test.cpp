/*
 * Checks the two joins and the length check on every platform. Expected paths mark with "|" the
 * separators the join inserts, while a "/" in them is one the input already had, so one table
 * serves both separator characters. The buffer join is also tested for refusing what does not fit,
 * including that it restores the destination.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file/file.h"

namespace {

// The expected path with each separator the join inserts written as "|".
std::string Joined(std::string expected) {
    for (char& c : expected) {
        if (c == '|') {
            c = kPathSeparator;
        }
    }
    return expected;
}

TEST(BuildPath, JoinsWithOneSeparatorAndAppendsToTheDestination) {
    struct Case {
        const char* start;
        const char* a;
        const char* b;
        const char* c;
        const char* expected;
    };
    const Case cases[] = {
        {"", "/in", "x.xml", nullptr, "/in|x.xml"},
        {"", "/in/", "x.xml", nullptr, "/in/x.xml"},  // no doubled separator
        {"", "in", "sub", "x.xml", "in|sub|x.xml"},
        {"", "", "x.xml", nullptr, "|x.xml"},  // empty first part: the separator still comes
        {"", "/in", "", nullptr, "/in|"},
        {"/root", "in", "x", nullptr, "/rootin|x"},  // the first part is appended as it is
        {"", "in", "/x", nullptr, "in|/x"},          // later parts are not trimmed
    };
    for (const Case& c : cases) {
        char dest[256];
        strcpy(dest, c.start);
        // In rows with only two parts, c.c is itself the null that ends the list, and the last
        // argument is not read.
        ASSERT_EQ(FILE_BuildPath(dest, sizeof dest, c.a, c.b, c.c, nullptr), 0);
        EXPECT_EQ(dest, Joined(c.expected));
    }
}

TEST(BuildPath, RefusesWhatDoesNotFitAndLeavesTheDestinationUnchanged) {
    char dest[12] = "ab";
    // "ab" and "cdefg" make 7, and the separator with "hijk" makes 12, which leaves no byte for
    // the zero. The first part was copied by then, so the next check shows that it is taken back.
    EXPECT_EQ(FILE_BuildPath(dest, sizeof dest, "cdefg", "hijk", nullptr), -1);  // 12 + NUL
    EXPECT_STREQ(dest, "ab");
    EXPECT_EQ(FILE_BuildPath(dest, sizeof dest, "cdefg", "hij", nullptr), 0);  // 11 + NUL
    EXPECT_EQ(dest, Joined("abcdefg|hij"));

    // With no zero within its four bytes, the buffer has no end to append to.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(FILE_BuildPath(unterminated, sizeof unterminated, "x", nullptr), -1);
    EXPECT_EQ(FILE_BuildPath(nullptr, 0, "x", nullptr), -1);
}

TEST(JoinPath, JoinsLikeBuildPath) {
    EXPECT_EQ(FILE_JoinPath({"/in", "x.xml"}), Joined("/in|x.xml"));
    EXPECT_EQ(FILE_JoinPath({"/in/", "x.xml"}), "/in/x.xml");
    EXPECT_EQ(FILE_JoinPath({"in", "sub", "x.xml"}), Joined("in|sub|x.xml"));
    EXPECT_EQ(FILE_JoinPath({"", "x.xml"}), Joined("|x.xml"));
    EXPECT_EQ(FILE_JoinPath({"in", "/x"}), Joined("in|/x"));
    EXPECT_EQ(FILE_JoinPath({"only"}), "only");
}

TEST(PathFits, BoundsEachNameAndTheWhole) {
    // A name of exactly 255 is the longest accepted. After "out/" it makes 259, which is also the
    // whole-path bound on Windows, so the first row sits on both limits there.
    const std::string longestName(kMaxNameLength, 'n');
    struct Case {
        std::string path;
        bool fits;
    } cases[] = {
        {"out/" + longestName, true},
        {"out/" + longestName + "x", false},
        {longestName + "x/r.xml", false},
        {std::string(kMaxNameLength + 1, 'd') + "/r.xml", false},
        {"", true},
    };
    // The whole path at its bound, in names that each fit.
    std::string whole;
    // Adds 11-character pieces while they fit: 23 of them make 253 of 259, and 372 make 4092 of
    // 4095. The padding below fills the last 6 or 3 characters.
    while (whole.size() + 11 <= kMaxPathLength) {
        whole += "0123456789/";
    }
    whole += std::string(kMaxPathLength - whole.size(), 'r');
    EXPECT_TRUE(FILE_PathFits(whole));
    // The last name is still short after one more character, so only the bound on the whole path
    // can refuse it.
    EXPECT_FALSE(FILE_PathFits(whole + "r"));
    for (const Case& c : cases) {
        EXPECT_EQ(FILE_PathFits(c.path), c.fits) << c.path.size();
    }
}

}  // namespace
