/*
 * Pins the joins to literal Windows paths, where a backslash is inserted but an existing slash
 * also counts as a separator. Each row goes through both the buffer join and the string join,
 * which must agree.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "file/file.h"

namespace {

TEST(BuildPathWin32, JoinsWithBackslashAndKeepsAnExistingSeparator) {
    struct Case {
        const char* start;
        const char* a;
        const char* b;
        const char* expected;
    } cases[] = {
        {"", "C:\\in", "req.xml", "C:\\in\\req.xml"},
        {"", "C:\\in\\", "req.xml", "C:\\in\\req.xml"},
        {"", "C:/in/", "req.xml", "C:/in/req.xml"},  // a slash counts as a separator too
        {"", "C:/in", "req.xml", "C:/in\\req.xml"},
        {"D:", "\\out", "r.xml", "D:\\out\\r.xml"},  // appends to what the buffer holds
    };
    for (const Case& c : cases) {
        char path[256] = {};
        strcpy(path, c.start);
        ASSERT_EQ(FILE_BuildPath(path, sizeof path, c.a, c.b, nullptr), 0) << c.a;
        EXPECT_STREQ(path, c.expected);
        // The string join has no destination to append to, so the starting text is glued to the
        // first part.
        EXPECT_EQ(FILE_JoinPath({std::string(c.start) + c.a, c.b}), c.expected);
    }
}

TEST(BuildPathWin32, RefusesWhatDoesNotFitAndLeavesTheBufferAsItWas) {
    char path[12] = "C:";
    // "C:" and "\in" make 5, and the separator with "request.xml" would make 17, too long for 12
    // bytes; the copied "\in" must be gone again.
    EXPECT_EQ(FILE_BuildPath(path, sizeof path, "\\in", "request.xml", nullptr), -1);
    EXPECT_STREQ(path, "C:");
}

}  // namespace
