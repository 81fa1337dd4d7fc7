// Field validators. They read at most what their value holds: a date is
// looked at through its first ten characters only, and a null value or format
// is logged as "(null)" rather than handed to the formatter.
#include "trx/validate.h"

#include <cstring>

#include "log/log.h"

namespace {

const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

const char* verdict(short valid) {
    return valid != 0 ? "TRUE" : "FALSE";
}

// A plain range test, free of the locale, in which a byte above 127 falls outside whether char is
// signed or not. It relies on "0" to "9" being consecutive, as C++ guarantees.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Stops at the first character the predicate refuses: "12a" gives 0 at the "a". The empty value
// needs its own test, because the loop would run zero times and reach the 1 at the end.
template <typename Predicate>
short allCharacters(const char* value, Predicate accepts) {
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    for (const char* c = value; *c != '\0'; ++c) {
        if (!accepts(*c)) {
            return 0;
        }
    }
    return 1;
}

// The number formed by the leading digits of value[start, start + count),
// where value holds `length` characters; no digits give 0.
int leadingNumber(const char* value, size_t length, size_t start, size_t count) {
    int number = 0;
    // The bound on length comes before value[i] is read, so a short value is never read past its
    // end. "5x" gives 5, "x5" gives 0.
    for (size_t i = start; i < start + count && i < length && isDigit(value[i]); ++i) {
        number = number * 10 + (value[i] - '0');
    }
    return number;
}

short validDate(const char* value, const char* format) {
    if (value == nullptr || format == nullptr || *value == '\0' || *format == '\0') {
        return 0;
    }
    if (strcmp(format, "DD/MM/YYYY") != 0) {
        return 0;
    }
    // Limits all later reads to ten characters, so "01/01/2000 12:00" is judged as "01/01/2000".
    size_t length = strnlen(value, 10);
    // One slash is enough. "1/1/2000" has "1" at index 2 and "0" at index 5, so it stops here.
    bool slash = (length > 2 && value[2] == '/') || (length > 5 && value[5] == '/');
    if (!slash) {
        return 0;
    }
    int day = leadingNumber(value, length, 0, 2);
    int month = leadingNumber(value, length, 3, 2);
    int year = leadingNumber(value, length, 6, 4);
    // A part that is missing or starts with a non-digit was read as 0, which fails its lower
    // bound: "01/" has month 0. "31/02/19" fails with year 19.
    return (day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 1900) ? 1 : 0;
}

}  // namespace

short TRX_ValidFieldNumeric(const char* fieldValue) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldNumeric Entry FieldValue=%s", printable(fieldValue));
    short valid = allCharacters(fieldValue, isDigit);
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldNumeric Exit RetValue=%s", verdict(valid));
    return valid;
}

short TRX_ValidFieldAlfa(const char* fieldValue) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldAlfa Entry FieldValue=%s", printable(fieldValue));
    short valid = allCharacters(fieldValue, isLetter);
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldAlfa Exit RetValue=%s", verdict(valid));
    return valid;
}

short TRX_ValidFieldLength(const char* fieldValue, int length) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldLength Entry FieldValue=%s Length=%d", printable(fieldValue),
              length);
    // The order matters: null is ruled out before strlen, and a negative length before the cast,
    // which would turn -1 into the largest size_t. An empty value with length 0 is valid here,
    // unlike in the other checks.
    short valid =
        (fieldValue != nullptr && length >= 0 && strlen(fieldValue) == static_cast<size_t>(length))
            ? 1
            : 0;
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldLength Exit RetValue=%s", verdict(valid));
    return valid;
}

short TRX_ValidFieldDate(const char* fieldValue, const char* format) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldDate Entry FieldValue=%s Format=%s", printable(fieldValue),
              printable(format));
    short valid = validDate(fieldValue, format);
    LOG_Write(LOG_TRX_DEBUG, "TRX_ValidFieldDate Exit RetValue=%s", verdict(valid));
    return valid;
}
