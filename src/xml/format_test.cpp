/*
 * Checks the text conversions against exact expected strings, mostly through one table whose rows
 * pair a label with a deferred call. A single loop runs the rows, and the search for a blank has
 * its own test because it returns a position instead of a text. The rows lean on the edges: empty
 * input, all zeros, one digit, and positions at or past the end.
 */
#include "xml/format.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Holding the call as a function lets conversions with different parameters share one table.
struct FormatCase {
    const char* label;
    std::function<std::string()> convert;
    const char* expected;
};

// A new conversion case needs only a row here. The one-digit and two-digit amounts (5, 07, 70, 50)
// guard the branch where no whole part is left, and the 21-digit one would overflow a 64-bit
// integer if the code ever parsed its input.
TEST(Format, ConversionsGiveExactTexts) {
    const FormatCase cases[] = {
        {"left shorter", [] { return FMT_Left("A05", 1); }, "A"},
        {"left whole", [] { return FMT_Left("AB", 5); }, "AB"},
        {"zero fill", [] { return FMT_ZeroFill("1234", 10); }, "0000001234"},
        {"zero fill never cuts", [] { return FMT_ZeroFill("123456789012", 10); }, "123456789012"},
        {"zero fill empty", [] { return FMT_ZeroFill("", 3); }, "000"},
        {"zero fill not a number", [] { return FMT_ZeroFill("A1", 4); }, "00A1"},
        {"substring day", [] { return FMT_Substring("20240315", 6, 2); }, "15"},
        {"substring month", [] { return FMT_Substring("20240315", 4, 2); }, "03"},
        {"substring year", [] { return FMT_Substring("20240315", 0, 4); }, "2024"},
        {"substring past end", [] { return FMT_Substring("20240315", 6, 4); }, "15"},
        {"substring beyond", [] { return FMT_Substring("2024", 6, 2); }, ""},
        {"strip zeros", [] { return FMT_StripZeros("0050"); }, "50"},
        {"strip all zeros", [] { return FMT_StripZeros("000"); }, ""},
        {"amount zero", [] { return FMT_AmountWithPoint("0000000000"); }, "00.00"},
        {"amount empty", [] { return FMT_AmountWithPoint(""); }, "00.00"},
        {"amount", [] { return FMT_AmountWithPoint("0000012345"); }, "123.45"},
        {"amount one digit", [] { return FMT_AmountWithPoint("0000000005"); }, ".05"},
        {"amount 07", [] { return FMT_AmountWithPoint("0000000007"); }, ".07"},
        {"amount 70", [] { return FMT_AmountWithPoint("0000000070"); }, ".70"},
        {"amount 50", [] { return FMT_AmountWithPoint("0000000050"); }, ".50"},
        {"amount 100", [] { return FMT_AmountWithPoint("0000000100"); }, "1.00"},
        {"amount large", [] { return FMT_AmountWithPoint("0001000000"); }, "10000.00"},
        {"amount long", [] { return FMT_AmountWithPoint("123456789012345678901"); },
         "1234567890123456789.01"},
        {"integer", [] { return FMT_IntegerWithPoint("040"); }, "40.00"},
        {"integer 100", [] { return FMT_IntegerWithPoint("100"); }, "100.00"},
        {"integer zero", [] { return FMT_IntegerWithPoint("000"); }, ".00"},
        {"insert point", [] { return FMT_InsertPoint("04000"); }, "040.00"},
        {"insert point 100", [] { return FMT_InsertPoint("10000"); }, "100.00"},
        {"insert point two", [] { return FMT_InsertPoint("12"); }, ".12"},
        {"insert point one padded", [] { return FMT_InsertPoint("5"); }, ".05"},
        {"insert point empty padded", [] { return FMT_InsertPoint(""); }, ".00"},
        {"before", [] { return FMT_Before("100.00", '.'); }, "100"},
        {"before absent", [] { return FMT_Before("40", '.'); }, "40"},
        {"before at start", [] { return FMT_Before(".5", '.'); }, ""},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row,
        // and the label tells which it was.
        EXPECT_EQ(c.convert(), c.expected) << c.label;
    }
}

TEST(Format, BlankPosition) {
    EXPECT_EQ(FMT_BlankPosition("AB CD"), 2u);
    // With no blank the result is the length, so it can serve directly as the count of characters
    // to keep.
    EXPECT_EQ(FMT_BlankPosition("ABCD"), 4u);
    EXPECT_EQ(FMT_BlankPosition(""), 0u);
}

}  // namespace
