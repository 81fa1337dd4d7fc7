// Deletes, renames and replaces on Windows meet files that another program
// (a virus scanner, a backup agent, the pharmacy application closing late)
// holds open for a moment without sharing them: such a failure is tried
// again after a short back-off before it counts.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// True for the failures a file held open by another program gives.
inline bool FILE_IsHeldError(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Runs `attempt` (true on success, else GetLastError() tells why) up to six
// times while it fails as on a held file, waiting 50 ms, then twice as long
// each time (about 1.5 s in all). The last error stays in GetLastError().
template <typename Attempt>
bool FILE_RetryWhileHeld(Attempt attempt) {
    DWORD pause = 50;
    for (int tries = 1;; ++tries) {
        if (attempt()) {
            return true;
        }
        const DWORD error = GetLastError();
        if (tries == 6 || !FILE_IsHeldError(error)) {
            SetLastError(error);
            return false;
        }
        Sleep(pause);
        pause *= 2;
    }
}
#endif
