// A Windows console shows the OEM code page: the client's ANSI bytes written
// as they are come out wrong (the 0xF1 of "se\xf1al" is a plus-minus sign
// under code page 850), so the console gets them as UTF-16 converted from
// the ANSI code page.
#include <gtest/gtest.h>

#include <string>

#include "log/console.h"

namespace {

TEST(ConsoleWin32, ClientTextBecomesTheCharactersItMeans) {
    struct Case {
        const char* text;
        unsigned codePage;
        std::wstring wide;
    };
    const Case cases[] = {
        {"se\xf1"
         "al",
         1252, L"se\u00f1al"},
        {"N\xfamero de Troqueles", 1252, L"N\u00famero de Troqueles"},
        {"C:\\T\\Pe\xf1"
         "a\\work",
         1252, L"C:\\T\\Pe\u00f1a\\work"},
        {"\x80 \xe1\xe9\xed\xf3\xfa\xd1", 1252, L"\u20ac \u00e1\u00e9\u00ed\u00f3\u00fa\u00d1"},
        {"", 1252, L""},
        // The same byte as the OEM code page reads it: what a console showed
        // before.
        {"se\xf1"
         "al",
         850, L"se\u00b1al"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LOG_ConsoleWide(c.text, c.codePage), c.wide);
    }
}

}  // namespace
