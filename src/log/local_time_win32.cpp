/*
 * Converts epoch seconds to local calendar fields with the Windows runtime.
 */
#include "log/local_time.h"

bool LOG_LocalTime(int64_t when, struct tm& local) {
    const time_t moment = static_cast<time_t>(when);
    if (localtime_s(&local, &moment) != 0) {
        // A failed localtime_s can leave the fields at -1.
        local = {};
        return false;
    }
    return true;
}
