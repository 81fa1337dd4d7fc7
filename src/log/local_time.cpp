/*
 * Turns epoch seconds into local-time text through LOG_LocalTime and strftime.
 */
#include "log/local_time.h"

std::string LOG_FormatLocalTime(int64_t when, const char* format) {
    struct tm local {};
    if (!LOG_LocalTime(when, local)) {
        return "";
    }
    char text[64];
    // Length is 0 when the text does not fit, giving "".
    const size_t length = strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}
