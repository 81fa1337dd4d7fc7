// The client's one log: a stream, a level range and a fixed line format.
//
// A line is "YYYY/MM/DD HH:MM:SS", a tab, the level's name (empty for levels
// without one), a tab, the message, and a line feed. Nothing is written
// before LOG_Open or after LOG_Close. Level 0 is written whatever the range.
//
// A log file is written in blocks: lines are gathered and written with one
// system call by LOG_Flush, which the client calls at the end of each request
// and before every wait (directory, sleep, connect, receive), and by
// LOG_Reopen and LOG_Close. Lines of the failure levels (ERROR, WARNING and
// below, up to 40) are written at once, after what was gathered before them,
// so a process killed outright loses at most the progress and debug lines
// since its last flush. The log on standard output is written line by line,
// in order with the console lines.
#pragma once

#include <cstdint>

#include "log/printf_format.h"

// Opens the log from a "file,min,max" spec (both numbers optional). min and max
// are the range used when `spec` names none. Always returns 0; a file that
// cannot be opened sends the log to standard output.
int LOG_Open(int min, int max, const char* spec);

void LOG_Write(int level, const char* format, ...) __attribute__((format(LOG_PRINTF_FORMAT, 2, 3)));

// As LOG_Write, but written only into a log file, never on standard output
// (the console, or the journal behind it under systemd): for lines the log
// file's readers know at a failure level though they report no failure,
// which a monitor of the console or the journal would take for one.
void LOG_WriteToFileOnly(int level, const char* format, ...)
    __attribute__((format(LOG_PRINTF_FORMAT, 2, 3)));

// Writes out what is gathered (the whole lines since the last write).
void LOG_Flush();

// Writes out what is gathered and closes the log.
void LOG_Close();

// True when a line of this level would be written; lets hot paths skip the
// work of building a message nobody reads.
bool LOG_Enabled(int level);

// Caps the log file at `maxBytes`: before a block of lines would take it past
// that, the file is renamed "<file>.1", the older ones shifted up to
// "<file>.<keep>" (the oldest dropped, renamed over), and the lines go on in
// a new file of the old name. Lines are never split between two files; a
// single line longer than the cap gets a file of its own. A rotation that
// cannot be made (a kept file held by another program) is reported once and
// tried again a minute later, the lines going on in the full file
// meanwhile. 0 sets no cap; the log on standard output has none.
void LOG_SetSizeLimit(uint64_t maxBytes, int keep);

// Reopens the log file under the name it was opened with (after log rotation
// renamed it). Does nothing when the log is standard output or closed. True
// when a file was opened; on failure the lines keep going to the old one.
bool LOG_Reopen();

// True when the log file's name no longer points to the file being written:
// on Windows, where log rotation renames the open file and no signal asks
// for the reopening. Always false on POSIX (SIGHUP asks there).
bool LOG_Rotated();

// The levels each module writes at, as the log's readers know them: -l's
// range selects lines by these numbers, and the name a line shows follows
// from the number (LOG_LevelName). Level 0 is written whatever the range.
inline constexpr int LOG_PANIC = 0;
// The client: the driver, the contingency, the XML mapping, intake and
// recovery.
inline constexpr int LOG_ERROR = 17;
inline constexpr int LOG_WARNING = 37;
inline constexpr int LOG_INFO = 57;
inline constexpr int LOG_DEBUG = 77;
// The connection module.
inline constexpr int LOG_SOCKET_ERROR = 10;
inline constexpr int LOG_SOCKET_INFO = 50;
inline constexpr int LOG_SOCKET_DEBUG = 70;
// ... its named mutex, which the client never takes.
inline constexpr int LOG_SOCKET_MUTEX_ERROR = 3;
// The transaction module.
inline constexpr int LOG_TRX_ERROR = 4;
inline constexpr int LOG_TRX_DEBUG = 64;
// The directory watch and the configuration store.
inline constexpr int LOG_WATCH_ERROR = 5;
inline constexpr int LOG_WATCH_DEBUG = 65;

// The level's name: "PANIC", "ERROR", "WARNING", "INFO", "DEBUG" or "".
const char* LOG_LevelName(int level);
