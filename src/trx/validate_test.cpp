/*
 * Runs the field validators over tables of values with their expected verdicts, and compares the
 * log lines they write. The table tests check with EXPECT_EQ, which goes on after a failure, so
 * one run reports each wrong row, with its value shown through Show. The last test instead makes a
 * fixed series of calls and compares the whole captured log, so there the order of calls is part
 * of what is expected.
 */
#include "trx/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_capture_test.h"

using Lines = std::vector<std::string>;

namespace {

struct ValueCase {
    const char* value;
    short expected;
};

// Labels a failing row. A std::string must not be built from a null pointer, and the tables
// contain null rows, so null is replaced first.
std::string Show(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

TEST(ValidFieldNumeric, OnlyDigits) {
    // "/" and ":" are the ASCII neighbours of "0" and "9", so they catch a range that is one too
    // wide. "\xb9" is a byte above 127, negative where char is signed.
    const ValueCase cases[] = {
        {"000020", 1}, {"7", 1},   {"", 0},    {nullptr, 0}, {"12 3", 0}, {"-1", 0},
        {"+1", 0},     {"1.5", 0}, {"12a", 0}, {"/", 0},     {":", 0},    {"\xb9", 0},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(TRX_ValidFieldNumeric(c.value), c.expected) << Show(c.value);
    }
}

TEST(ValidFieldAlfa, OnlyAsciiLetters) {
    // "@", "[", "`" and "{" stand directly before and after the two letter ranges. The literal
    // after "\xf1" is split because "a" is a hex digit and would otherwise be taken into the
    // escape; "\xfal" needs no split, as "l" is not one.
    const ValueCase cases[] = {
        {"ABCxyz", 1},
        {"Z", 1},
        {"a", 1},
        {"AB1", 0},
        {"Espa\xf1"
         "a",
         0},
        {"Ra\xfal", 0},
        {"", 0},
        {nullptr, 0},
        {"a b", 0},
        {"@", 0},
        {"[", 0},
        {"`", 0},
        {"{", 0},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(TRX_ValidFieldAlfa(c.value), c.expected) << Show(c.value);
    }
}

TEST(ValidFieldLength, ExactLength) {
    struct Case {
        const char* value;
        int length;
        short expected;
    };
    // Lengths one below and one above the real 6 show that the match is exact, not a minimum or
    // maximum. The two rows with length 0 tell empty, which is valid, from null, which is not.
    const Case cases[] = {
        {"000020", 6, 1}, {"000020", 5, 0}, {"000020", 7, 0},
        {"", 0, 1},       {nullptr, 0, 0},  {"a", -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TRX_ValidFieldLength(c.value, c.length), c.expected)
            << Show(c.value) << " " << c.length;
    }
}

TEST(ValidFieldDate, DayMonthYearWithoutCalendarCheck) {
    struct Case {
        const char* value;
        const char* format;
        short expected;
    };
    const char* dmy = "DD/MM/YYYY";
    // Most rows change one thing in an otherwise valid date, so a failure points at one rule. 1899
    // and 1900 stand on both sides of the year limit, as 0 and 32 stand just outside the days, and
    // 0 and 13 just outside the months.
    const Case cases[] = {
        {"31/02/2000", dmy, 1},  // no calendar check
        {"31/02/1900", dmy, 1},
        {"01/01/1899", dmy, 0},
        {"01/13/2000", dmy, 0},
        {"01/12/2000", dmy, 1},
        {"00/01/2000", dmy, 0},
        {"32/01/2000", dmy, 0},
        {"01/00/2000", dmy, 0},
        {"31/02/19", dmy, 0},  // a two-digit year
        {"31-02-2000", dmy, 0},
        // One "/" suffices, at the third or the sixth character.
        {"01-01/2000", dmy, 1},
        {"01/01-2000", dmy, 1},
        {"1/1/2000", dmy, 0},
        // Each part is read as its leading digits; characters after the tenth
        // are not looked at.
        {"5x/01/2000", dmy, 1},
        {"x5/01/2000", dmy, 0},
        {"01/01/2000 12:00", dmy, 1},
        {"01/01/", dmy, 0},
        {"01/", dmy, 0},
        {"", dmy, 0},
        {nullptr, dmy, 0},
        // Any other format makes every value invalid.
        {"31/02/2000", "dd/mm/yyyy", 0},
        {"31/02/2000", "DD/MM/YY", 0},
        {"31/02/2000", "DD/MM/YYYY ", 0},
        {"31/02/2000", "", 0},
        {"31/02/2000", nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TRX_ValidFieldDate(c.value, c.format), c.expected)
            << Show(c.value) << " " << Show(c.format);
    }
}

TEST(Validators, LogArgumentsAndVerdict) {
    // Stands before the calls, whose lines Take is then expected to return.
    LogCapture log;
    TRX_ValidFieldNumeric("000020");
    TRX_ValidFieldNumeric(nullptr);
    TRX_ValidFieldAlfa("AB1");
    TRX_ValidFieldLength("000020", 6);
    TRX_ValidFieldLength(nullptr, 3);
    TRX_ValidFieldDate("31/02/2000", "DD/MM/YYYY");
    TRX_ValidFieldDate(nullptr, nullptr);
    // Two lines for each call, Entry before Exit, in call order; a missing, extra or reordered
    // line fails the comparison. The null arguments must appear as "(null)". A literal continued
    // on the next line without a comma, as before "Format=", is still one entry.
    EXPECT_EQ(log.Take(), (Lines{
                              "DEBUG\tTRX_ValidFieldNumeric Entry FieldValue=000020",
                              "DEBUG\tTRX_ValidFieldNumeric Exit RetValue=TRUE",
                              "DEBUG\tTRX_ValidFieldNumeric Entry FieldValue=(null)",
                              "DEBUG\tTRX_ValidFieldNumeric Exit RetValue=FALSE",
                              "DEBUG\tTRX_ValidFieldAlfa Entry FieldValue=AB1",
                              "DEBUG\tTRX_ValidFieldAlfa Exit RetValue=FALSE",
                              "DEBUG\tTRX_ValidFieldLength Entry FieldValue=000020 Length=6",
                              "DEBUG\tTRX_ValidFieldLength Exit RetValue=TRUE",
                              "DEBUG\tTRX_ValidFieldLength Entry FieldValue=(null) Length=3",
                              "DEBUG\tTRX_ValidFieldLength Exit RetValue=FALSE",
                              "DEBUG\tTRX_ValidFieldDate Entry FieldValue=31/02/2000 "
                              "Format=DD/MM/YYYY",
                              "DEBUG\tTRX_ValidFieldDate Exit RetValue=TRUE",
                              "DEBUG\tTRX_ValidFieldDate Entry FieldValue=(null) Format=(null)",
                              "DEBUG\tTRX_ValidFieldDate Exit RetValue=FALSE",
                          }));
}
