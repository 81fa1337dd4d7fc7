/*
 * Pins down how Tran strings are built, searched, edited and bounded, including the odd matching
 * rules callers depend on. The operations work in place on a caller's buffer, so the tests compare
 * the whole text after a call, and often the log lines as well. Size tests use GuardedBuffer,
 * which tells the operation a size and then looks for writes beyond it. Lookups without a
 * destination share one result area, so some tests keep a pointer to it and read it again after
 * later calls.
 */
#include "trx/tran.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log/log_capture_test.h"

using Lines = std::vector<std::string>;

namespace {

// A buffer of exactly `size` bytes followed by canary bytes that no operation
// may touch; the operations are given `size` only.
class GuardedBuffer {
  public:
    static constexpr size_t kCanary = 16;
    // The zero fill terminates any text shorter than `size`. A text of `size` characters or more
    // is cut and leaves no terminator inside the buffer.
    explicit GuardedBuffer(size_t size, const char* text = "")
        : size_(size), bytes_(size + kCanary, '\0') {
        memset(bytes_.data() + size, kCanaryByte, kCanary);
        memcpy(bytes_.data(), text, std::min(strlen(text), size));
    }
    char* data() { return bytes_.data(); }
    // The size given to the operations, without the canary.
    size_t size() const { return size_; }
    bool CanaryIntact() const {
        // Starts at the first byte past the stated size, so an overrun of one byte is seen. With
        // size 0 the whole vector is canary.
        for (size_t i = size_; i < bytes_.size(); ++i) {
            if (bytes_[i] != kCanaryByte) {
                return false;
            }
        }
        return true;
    }

  private:
    // Differs from zero, so a stray terminator written past the end also shows.
    static constexpr char kCanaryByte = '\x5a';
    size_t size_;
    std::vector<char> bytes_;
};

}  // namespace

// Builders: the order of fields and where separators go.
TEST(TranPutfield, BuildsFieldsInOrderWithSeparators) {
    struct Step {
        const char* name;  // null: TRX_TranPutSeparator
        const char* value;
        const char* expected;
    };
    const Step steps[] = {
        {"G01", "15", "|G01=15"},
        {"G04", "77", "|G01=15|G04=77"},
        {nullptr, nullptr, "|G01=15|G04=77|"},
        // A Tran that already ends with "|" gets no second one from a field...
        {"G05", "", "|G01=15|G04=77|G05="},
        {nullptr, nullptr, "|G01=15|G04=77|G05=|"},
        // ...but a second close adds one unconditionally.
        {nullptr, nullptr, "|G01=15|G04=77|G05=||"},
        {"G06", "a=b", "|G01=15|G04=77|G05=||G06=a=b"},
    };
    // Starts as an empty Tran and is shared by the steps, so each expected text is the result of
    // all the steps so far.
    char tran[1025] = {};
    for (const Step& step : steps) {
        if (step.name == nullptr) {
            // Returns nothing; the text comparison below is what checks it.
            TRX_TranPutSeparator(tran, sizeof tran);
        } else {
            EXPECT_EQ(TRX_TranPutfield(tran, sizeof tran, step.name, step.value), 0);
        }
        EXPECT_STREQ(tran, step.expected);
    }
}

TEST(TranPutSeparator, LeavesNullAndEmptyTranAlone) {
    TRX_TranPutSeparator(nullptr, 10);
    char empty[4] = {};
    TRX_TranPutSeparator(empty, sizeof empty);
    // Compares all four bytes, since a C string comparison would miss a "|" written behind the
    // first zero.
    EXPECT_EQ(std::string(empty, sizeof empty), std::string(4, '\0'));
}

TEST(TranPutfield, LogsTheTranBetweenEntryAndExit) {
    LogCapture log;
    // Already closed, so the field is joined without a second "|". The logged Tran is the one
    // after the append.
    char tran[64] = "|G01=15|";
    ASSERT_EQ(TRX_TranPutfield(tran, sizeof tran, "G04", "77"), 0);
    EXPECT_EQ(log.Take(), (Lines{"DEBUG\tTRX_TranPutfield Entry",
                                 "DEBUG\tTRX_TranPutfield Tran=[|G01=15|G04=77]",
                                 "DEBUG\tTRX_TranPutfield Exit"}));
}

TEST(TranPutfield, RefusesInvalidArgumentsWithLevelFourLine) {
    struct Case {
        bool nullTran;
        const char* name;
        const char* value;
    };
    // An empty value is missing from this list because it is valid: it gives "|G05=" in the
    // builder test above.
    const Case cases[] = {
        {true, "G01", "15"},
        {false, nullptr, "15"},
        {false, "", "15"},
        {false, "G01", nullptr},
    };
    LogCapture log;
    for (const Case& c : cases) {
        // Rebuilt for each case, so a change made by one refusal cannot hide in the next.
        char tran[32] = "|G01=15|";
        EXPECT_EQ(TRX_TranPutfield(c.nullTran ? nullptr : tran, sizeof tran, c.name, c.value), -1);
        EXPECT_STREQ(tran, "|G01=15|");
        // No Exit line after the refusal.
        EXPECT_EQ(log.Take(), (Lines{"DEBUG\tTRX_TranPutfield Entry",
                                     "ERROR\tTRX_TranPutfield valores de input invalidos"}));
    }
}

// Lookups: the matching rules callers rely on, odd ones included.
TEST(TranGetField, LooksUpBySubstringUpToTheNextSeparator) {
    struct Case {
        const char* tran;
        const char* name;
        const char* expected;  // "keep": the destination is untouched
    };
    // A lookup goes from the name to the next "=", then to the next "|". For "|G01=a=b|" the first
    // "=" ends the name and the value is "a=b". "|G01" has no "=", so nothing is copied.
    const Case cases[] = {
        {"|G01=15|G04=77|", "G04", "77"},
        {"|G01=15|G04=77|", "G01", "15"},
        {"|G01=|G04=77|", "G01", ""},
        {"|G01=15|G04=77|", "G99", "keep"},
        // The last field of an unclosed Tran cannot be read; the others can.
        {"|G01=15|G04=77", "G04", "keep"},
        {"|G01=15|G04=77", "G01", "15"},
        // A name inside a value is found there; the value read is the text after
        // the next "=", here the next field's.
        {"|G10=xG04y|G04=77|", "G04", "77"},
        // G20 finds G201 when G201 comes first.
        {"|G201=abc|G20=xyz|", "G20", "abc"},
        {"|G52=first|G52=second|", "G52", "first"},
        {"|G01=a=b|", "G01", "a=b"},
        // The keep-alive's value "0001|" ends at its own "|".
        {"|G01=12345|G81=0001|", "G81", "0001"},
        {"|G01", "G01", "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tran) + " " + c.name);
        char dest[64] = "keep";
        // The destination comes back even when the field is missing, so a non-null result does not
        // mean the field was found. The caller has to look at the content, which is why it should
        // be preset.
        EXPECT_EQ(TRX_TranGetField(c.tran, c.name, dest, sizeof dest), dest);
        EXPECT_STREQ(dest, c.expected);
    }
}

TEST(TranGetField, ReadsTheLastFieldOnceClosed) {
    char tran[64] = {};
    TRX_TranPutfield(tran, sizeof tran, "G01", "15");
    TRX_TranPutfield(tran, sizeof tran, "G04", "77");
    char dest[16] = "keep";
    TRX_TranGetField(tran, "G04", dest, sizeof dest);
    // TRX_TranPutfield leaves the Tran open as "|G01=15|G04=77", so the value has no closing "|"
    // and nothing is copied. The separator added next makes the same lookup succeed.
    EXPECT_STREQ(dest, "keep");
    TRX_TranPutSeparator(tran, sizeof tran);
    TRX_TranGetField(tran, "G04", dest, sizeof dest);
    EXPECT_STREQ(dest, "77");
}

TEST(TranGetField, LogsCopyOnlyForNonEmptyValues) {
    struct Case {
        const char* tran;
        const char* name;
        Lines expected;
    };
    // The four shapes of the log: a value copied, an empty value (still reported by Retorna), a
    // missing field, and an empty Tran, which returns before the Exit line.
    const Case cases[] = {
        {"|G01=15|",
         "G01",
         {"DEBUG\tTRX_TranGetField Entry", "DEBUG\tTRX_TranGetField copiando buffer",
          "DEBUG\tTRX_TranGetField Retorna=[15]", "DEBUG\tTRX_TranGetField Exit"}},
        {"|G01=|",
         "G01",
         {"DEBUG\tTRX_TranGetField Entry", "DEBUG\tTRX_TranGetField Retorna=[]",
          "DEBUG\tTRX_TranGetField Exit"}},
        {"|G01=15|", "G02", {"DEBUG\tTRX_TranGetField Entry", "DEBUG\tTRX_TranGetField Exit"}},
        {"", "G01", {"DEBUG\tTRX_TranGetField Entry"}},
    };
    LogCapture log;
    for (const Case& c : cases) {
        char dest[16] = {};
        TRX_TranGetField(c.tran, c.name, dest, sizeof dest);
        EXPECT_EQ(log.Take(), c.expected) << c.tran << " " << c.name;
    }
}

TEST(TranGetField, InvalidArgumentsGiveNullAndLeaveTheResultAreaAlone) {
    // Puts "15" in the shared area first. The destination size is ignored when the destination is
    // null, hence the 0.
    char* area = TRX_TranGetField("|G01=15|", "G01", nullptr, 0);
    ASSERT_NE(area, nullptr);
    ASSERT_STREQ(area, "15");
    char dest[8] = "keep";
    EXPECT_EQ(TRX_TranGetField(nullptr, "G01", dest, sizeof dest), nullptr);
    EXPECT_EQ(TRX_TranGetField("", "G01", dest, sizeof dest), nullptr);
    EXPECT_EQ(TRX_TranGetField("|G01=15|", nullptr, dest, sizeof dest), nullptr);
    EXPECT_EQ(TRX_TranGetField("|G01=15|", "", dest, sizeof dest), nullptr);
    EXPECT_STREQ(dest, "keep");
    // Still "15" because the arguments are checked before the area is cleared; the other order
    // would leave it empty.
    EXPECT_STREQ(area, "15");
}

TEST(TranGetField, ResultAreaIsClearedAndReusedAtEveryValidLookup) {
    // The pointer stays the same from one lookup to the next, but its content does not. A caller
    // that needs the value later must copy it.
    char* area = TRX_TranGetField("|G01=15|", "G01", nullptr, 0);
    ASSERT_STREQ(area, "15");
    // A missing field reads as empty: the area was cleared, not left with "15".
    EXPECT_EQ(TRX_TranGetField("|G01=15|", "G99", nullptr, 0), area);
    EXPECT_STREQ(area, "");
    // Fills the area again, so that the clearing done by the next lookup can be seen.
    TRX_TranGetField("|G01=15|", "G01", nullptr, 0);
    // A lookup into the caller's own destination clears the area too.
    char dest[8] = {};
    TRX_TranGetField("|G04=77|", "G04", dest, sizeof dest);
    EXPECT_STREQ(dest, "77");
    // Compares the full 512 bytes, not just the text up to the first zero.
    EXPECT_EQ(std::string(area, kTranResultAreaSize), std::string(kTranResultAreaSize, '\0'));
}

TEST(TranGetField, ReadsIntoTheBufferHoldingTheTran) {
    char buffer[32] = "|G01=15|G04=77|";
    // The value moves from offset 12 to the start of the same buffer and overwrites the Tran, so
    // no other field can be read from it afterwards. Source and destination may overlap in such a
    // call, which memmove allows.
    EXPECT_EQ(TRX_TranGetField(buffer, "G04", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "77");
}

TEST(TranHasField, MatchesSubstringsAnywhere) {
    struct Case {
        const char* tran;
        const char* name;
        short expected;
    };
    // "|G01=15" gives 1 although TRX_TranGetField could not read that field: presence here does
    // not promise a readable value. A null Tran or name counts as absent.
    const Case cases[] = {
        {"|G201=1|", "G20", 1},  {"|F52=1|", "F52", 1},   {"|F52=1|", "F41", 0},
        {"|G10=F41|", "F41", 1}, {"|G01=15", "G01", 1},   {"", "F52", 0},
        {nullptr, "F52", 0},     {"|F52=1|", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined, so the message puts a text in its place.
        EXPECT_EQ(TRX_TranHasField(c.tran, c.name), c.expected)
            << (c.tran ? c.tran : "(null)") << " " << (c.name ? c.name : "(null)");
    }
}

TEST(TranDelField, RemovesFromTheMatchThroughTheNextSeparator) {
    struct Case {
        const char* tran;
        const char* name;
        int result;
        const char* expected;
    };
    // Removal runs from the name itself through the following "|", leaving the "|" before the
    // name. Taking "G04=77|" out of "|G01=15|G04=77|G05=9|" therefore keeps one separator between
    // the neighbours. Only the first G52 goes. A name that is not found also gives 0, so the
    // result does not tell whether anything changed.
    const Case cases[] = {
        {"|G01=15|G04=77|G05=9|", "G04", 0, "|G01=15|G05=9|"},
        {"|G01=15|G04=77|G05=9|", "G01", 0, "|G04=77|G05=9|"},
        {"|G01=15|G04=77|G05=9|", "G05", 0, "|G01=15|G04=77|"},
        {"|G52=1|G52=2|", "G52", 0, "|G52=2|"},
        {"|G01=15|G04=77|", "G99", 0, "|G01=15|G04=77|"},
        // The last field of an unclosed Tran cannot be removed.
        {"|G01=15|G04=77", "G04", 0, "|G01=15|G04=77"},
        {"", "G01", -1, ""},
        {"|G01=15|", "", -1, "|G01=15|"},
    };
    for (const Case& c : cases) {
        char tran[64];
        // The edit happens in place and a string literal may not be written to, so each case gets
        // a copy. Case texts must stay under 64 characters.
        strcpy(tran, c.tran);
        EXPECT_EQ(TRX_TranDelField(tran, c.name), c.result) << c.tran << " " << c.name;
        EXPECT_STREQ(tran, c.expected) << c.tran << " " << c.name;
    }
    // Null arguments are tested outside the table because strcpy above needs a real string.
    EXPECT_EQ(TRX_TranDelField(nullptr, "G01"), -1);
    char tran[] = "|G01=15|";
    EXPECT_EQ(TRX_TranDelField(tran, nullptr), -1);
}

TEST(TranDelField, EditMovesTheFieldToTheEnd) {
    char tran[64] = "|G99=000010|G52=1|G21=7|";
    ASSERT_EQ(TRX_TranDelField(tran, "G99"), 0);
    // The removal left "|G52=1|G21=7|", which is still closed, so the field is added without a
    // further separator.
    ASSERT_EQ(TRX_TranPutfield(tran, sizeof tran, "G99", "000020"), 0);
    // Needed to make the new G99 readable: until the Tran is closed, its last field can be neither
    // looked up nor removed.
    TRX_TranPutSeparator(tran, sizeof tran);
    EXPECT_STREQ(tran, "|G52=1|G21=7|G99=000020|");
}

// Sizes: nothing is written past the buffer the caller names.
TEST(TranBounds, PutfieldRefusesAFieldThatDoesNotFit) {
    // "|G01=15" is 7 characters; "|G04=" adds 5, so a 16-byte buffer takes a
    // value of at most 3 characters.
    struct Case {
        const char* value;
        int result;
        const char* expected;
    };
    // With "123" the text is 7 + 5 + 3 = 15 characters, and the terminator fills the 16th byte.
    // With "1234" the text alone needs 16, so the field is refused whole and not cut.
    const Case cases[] = {
        {"123", 0, "|G01=15|G04=123"},
        {"1234", -1, "|G01=15"},
        {"a value far longer than the buffer", -1, "|G01=15"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        GuardedBuffer buffer(16, "|G01=15");
        EXPECT_EQ(TRX_TranPutfield(buffer.data(), buffer.size(), "G04", c.value), c.result);
        EXPECT_STREQ(buffer.data(), c.expected);
        EXPECT_TRUE(buffer.CanaryIntact());
        Lines lines = log.Take();
        if (c.result != 0) {
            // The error is the last line because a refusal returns before the Exit line.
            EXPECT_EQ(lines.back(), "ERROR\tTRX_TranPutfield campo [G04] no cabe en el buffer");
        }
    }
}

TEST(TranBounds, PutfieldRefusesABufferWithoutTerminator) {
    GuardedBuffer buffer(8);
    // Overwrites every zero within the stated size. The length search stops at 8, equal to the
    // size, and that is taken as no room; an unlimited search would run on into the canary.
    memset(buffer.data(), 'x', buffer.size());
    EXPECT_EQ(TRX_TranPutfield(buffer.data(), buffer.size(), "G01", "1"), -1);
    // Built with an explicit length because the buffer has no terminator.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(8, 'x'));
    EXPECT_TRUE(buffer.CanaryIntact());
}

TEST(TranBounds, SeparatorNeedsRoomForItselfAndTheTerminator) {
    // 7 characters, the "|" and the terminator need 9 bytes. In the 8-byte buffer below, 7 + 1
    // reaches the size and the Tran stays open.
    GuardedBuffer roomy(9, "|G01=15");
    TRX_TranPutSeparator(roomy.data(), roomy.size());
    EXPECT_STREQ(roomy.data(), "|G01=15|");
    GuardedBuffer full(8, "|G01=15");
    TRX_TranPutSeparator(full.data(), full.size());
    EXPECT_STREQ(full.data(), "|G01=15");
    EXPECT_TRUE(full.CanaryIntact());
    // With size 0 even the first byte is off limits, so the size has to be tested before the Tran
    // is looked at.
    GuardedBuffer none(0);
    TRX_TranPutSeparator(none.data(), none.size());
    EXPECT_TRUE(none.CanaryIntact());
}

TEST(TranBounds, LookupRefusesAValueLongerThanTheDestination) {
    GuardedBuffer dest(4, "old");
    // Four characters would need five bytes. This refusal returns null, unlike a missing field,
    // which returns the destination. Three characters and their terminator fill the four bytes
    // exactly.
    EXPECT_EQ(TRX_TranGetField("|G01=1234|", "G01", dest.data(), dest.size()), nullptr);
    EXPECT_STREQ(dest.data(), "old");
    EXPECT_TRUE(dest.CanaryIntact());
    EXPECT_EQ(TRX_TranGetField("|G01=123|", "G01", dest.data(), dest.size()), dest.data());
    EXPECT_STREQ(dest.data(), "123");
    EXPECT_TRUE(dest.CanaryIntact());
}

TEST(TranBounds, ResultAreaHoldsAtMost511Characters) {
    // 511 characters and the terminator fill the area of 512; one character more is refused even
    // though no destination size was given.
    std::string fits = "|G01=" + std::string(kTranResultAreaSize - 1, 'v') + "|";
    const char* area = TRX_TranGetField(fits.c_str(), "G01", nullptr, 0);
    // Stops here on null, because strlen below would read through the pointer.
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(strlen(area), kTranResultAreaSize - 1);
    std::string tooLong = "|G01=" + std::string(kTranResultAreaSize, 'v') + "|";
    EXPECT_EQ(TRX_TranGetField(tooLong.c_str(), "G01", nullptr, 0), nullptr);
}

TEST(TranBounds, TranLongerThan4096IsLookedUpInFull) {
    // The long value comes first, so G99 begins beyond offset 6000 and is found only if the search
    // covers the whole Tran.
    std::string tran = "|G10=" + std::string(6000, 'x') + "|G99=000010|";
    char dest[16] = {};
    EXPECT_EQ(TRX_TranGetField(tran.c_str(), "G99", dest, sizeof dest), dest);
    EXPECT_STREQ(dest, "000010");
    EXPECT_EQ(TRX_TranHasField(tran.c_str(), "G99"), 1);
    EXPECT_EQ(TRX_TranDelField(tran.data(), "G10"), 0);
    // Compared as C text: the removal moves characters inside the string's storage, but the
    // std::string keeps its old size, so comparing the objects would fail.
    EXPECT_STREQ(tran.c_str(), "|G99=000010|");
}
