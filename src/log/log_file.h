// The log file as the platform opens it. On Windows a file held open cannot
// be renamed unless it was opened to allow it, so the log is opened with
// FILE_SHARE_DELETE there, and the loop reopens it when its name has been
// given to another file (log rotation renamed it): there is no SIGHUP to ask
// for it. On POSIX a renamed file can always be renamed, and SIGHUP asks
// for the reopening.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Opens `path` for appending in binary mode, created when missing; null when
// it cannot be opened. On POSIX a file created here gets the mode 0640 when
// its directory handed it a group other than the client's own (a
// set-group-ID log directory), else 0600, whatever the umask: the log carries
// patient data. An existing file keeps its mode.
FILE* LOG_OpenFile(const std::string& path);

// The name to keep for reopening `path` later: on Windows the full path, so
// that a change of directory does not move the log.
std::string LOG_FileName(const std::string& path);

// True when `path` no longer names the file `stream` writes to: renamed
// away, deleted, or replaced by another file. Always false on POSIX, where
// SIGHUP asks for the reopening instead.
bool LOG_FileMoved(FILE* stream, const std::string& path);

// True when `path` names a deleted file that stays until its last handle is
// closed (Windows' "delete pending"); always false on POSIX.
bool LOG_FileDeletePending(const std::string& path);

// The size of the file `stream` writes to, in bytes; 0 when it cannot be
// told.
uint64_t LOG_FileSize(FILE* stream);

// Renames `from` to `to`, replacing a file of that name, also while `from` is
// open for writing (the log is opened to allow it on Windows). 0, or -1 with
// errno (ENOENT when `from` does not exist).
int LOG_RenameFile(const std::string& from, const std::string& to);

// The words for `error`, the errno of the last failed LOG_RenameFile or
// LOG_OpenFile of this thread: on Windows "en uso por otro programa" when
// another program held the file open without sharing it (Windows says
// "access denied" for that too), else strerror(error).
const char* LOG_FileErrorText(int error);
