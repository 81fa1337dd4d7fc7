/*
 * Reshapes digit strings by cutting and joining text, never parsing it to a number, so a 21-digit
 * amount keeps its exact digits. The functions keep no state, and the amount conversions build on
 * the stripping and filling ones.
 */
#include "xml/format.h"

std::string FMT_Left(std::string_view text, size_t n) {
    return std::string(text.substr(0, n));
}

std::string FMT_ZeroFill(std::string_view text, size_t width) {
    std::string result;
    if (text.size() < width) {
        result.assign(width - text.size(), '0');
    }
    result.append(text);
    return result;
}

std::string FMT_Substring(std::string_view text, size_t position, size_t count) {
    // substr throws when the position lies past the end; this test yields an empty text instead.
    if (position >= text.size()) {
        return {};
    }
    return std::string(text.substr(position, count));
}

std::string FMT_StripZeros(std::string_view text) {
    size_t first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string FMT_AmountWithPoint(std::string_view text) {
    std::string digits = FMT_StripZeros(text);
    if (digits.empty()) {
        return "00.00";
    }
    // One digit must be handled here, as size() - 2 would wrap around; "70" needs no case and
    // gives ".70".
    if (digits.size() == 1) {
        return ".0" + digits;
    }
    size_t whole = digits.size() - 2;
    return digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string FMT_IntegerWithPoint(std::string_view text) {
    return FMT_StripZeros(text) + ".00";
}

std::string FMT_InsertPoint(std::string_view text) {
    std::string padded = FMT_ZeroFill(text, 2);
    size_t whole = padded.size() - 2;
    return padded.substr(0, whole) + "." + padded.substr(whole);
}

size_t FMT_BlankPosition(std::string_view text) {
    size_t blank = text.find(' ');
    return blank == std::string_view::npos ? text.size() : blank;
}

std::string FMT_Before(std::string_view text, char c) {
    // Without c, find gives npos and substr takes everything.
    return std::string(text.substr(0, text.find(c)));
}
