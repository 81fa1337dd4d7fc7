// Opening the log file for appending, the platform's way.
#pragma once

#include <cstdio>

// The file `path` opened for appending in binary mode, created when missing;
// null when it cannot be opened. On POSIX a file created here gets the mode
// 0640 when its directory handed it a group other than the client's own (a
// set-group-ID log directory), else 0600, whatever the umask: the log carries
// patient data. An existing file keeps its mode.
FILE* LOG_OpenFile(const char* path);
