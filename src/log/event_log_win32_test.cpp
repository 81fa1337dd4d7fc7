// Event log texts into UTF-16 from the encoding they were built in: a name
// the ANSI code page cannot carry (reported in UTF-8) reads as itself, not as
// UTF-8 bytes taken for ANSI letters ("r2_\xd0\x96.xml" as "r2_Ð–.xml").
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "log/event_log.h"

namespace {

TEST(EventLogWindows, TextsAreConvertedFromTheEncodingTheyWereBuiltIn) {
    EXPECT_EQ(EVENT_WideText("[r2_\xd0\x96.xml]: moved", true), L"[r2_\u0416.xml]: moved");
    EXPECT_NE(EVENT_WideText("[r2_\xd0\x96.xml]: moved", false), L"[r2_\u0416.xml]: moved");
    EXPECT_EQ(EVENT_WideText("client [CLI1]", false), L"client [CLI1]");
    if (GetACP() == 1252) {
        EXPECT_EQ(EVENT_WideText("C:\\Pe\xf1"
                                 "a\\in",
                                 false),
                  L"C:\\Pe\u00f1a\\in");
    }
}

}  // namespace
