// Text conversions between the forms of the XML messages (amounts and
// percentages with a decimal point, free-length codes) and the fixed-width
// digit fields of the Tran (amounts in hundredths, zero-filled codes).
//
// Every conversion is plain left-to-right byte work on its input and returns a
// new string; nothing is ever cut to a capacity, so a value longer than its
// field comes back whole. Only the zero tests look at the characters' values:
// a text that is not a number is converted all the same ("A1" filled to 4 is
// "00A1").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The first n characters of text; the whole text when it is shorter.
std::string FMT_Left(std::string_view text, size_t n);

// text with "0" in front until it is width characters long; never cuts.
std::string FMT_ZeroFill(std::string_view text, size_t width);

// count characters from the zero-based position; shorter (or empty) when the
// text ends first.
std::string FMT_Substring(std::string_view text, size_t position, size_t count);

// text without its leading "0" characters.
std::string FMT_StripZeros(std::string_view text);

// An amount in hundredths with a decimal point: 0000012345 -> 123.45,
// 0000000005 -> .05, all zeros -> 00.00.
std::string FMT_AmountWithPoint(std::string_view text);

// A whole number with two decimals: 040 -> 40.00, 000 -> .00.
std::string FMT_IntegerWithPoint(std::string_view text);

// A number with two implied decimals: 04000 -> 040.00. Leading zeros stay. A
// text of fewer than two characters is taken as zero-filled to two (5 -> .05,
// empty -> .00).
std::string FMT_InsertPoint(std::string_view text);

// Position of the first blank; the length of text when there is none.
size_t FMT_BlankPosition(std::string_view text);

// The part of text before the first c; the whole text when c does not occur.
std::string FMT_Before(std::string_view text, char c);
