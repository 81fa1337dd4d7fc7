// The local calendar time of a moment, the one place the platforms' two
// thread-safe conversions (localtime_r, localtime_s) are told apart.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// `when` (seconds since the epoch) in the local time zone; false when it
// cannot be converted (out of the platform's range), `local` then zeroed.
bool LOG_LocalTime(int64_t when, struct tm& local);

// `when` written by strftime's `format` in local time; "" when it cannot be
// converted or the text would not fit 64 bytes.
std::string LOG_FormatLocalTime(int64_t when, const char* format);
