// What the client prints on standard output and standard error, apart from
// the log itself. On Windows the client's texts (its messages, paths, names
// from its files) are in the ANSI code page, while a console window shows the
// OEM code page (the 0xF1 of "se\xf1al" as a plus-minus sign): a console gets
// the text converted to UTF-16 and written with WriteConsoleW; a file or a
// pipe gets the bytes unchanged, as on POSIX, so that scripts reading them
// see what they always saw. The reports of --status and --check are written
// in UTF-8 instead (driver/status_output.h).
//
// On POSIX the texts are Latin-1 too: the journal (the stream systemd
// connected, named by JOURNAL_STREAM) and a terminal under a UTF-8 locale get
// them as UTF-8; a file or a pipe gets the bytes unchanged. The log file is
// never converted.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "log/printf_format.h"

// Writes `text` on `stream` (stdout or stderr), after what the C runtime
// holds for it.
void LOG_ConsoleWrite(FILE* stream, std::string_view text);

void LOG_ConsolePrintf(FILE* stream, const char* format, ...)
    __attribute__((format(LOG_PRINTF_FORMAT, 2, 3)));

#ifndef _WIN32
// `text`, the client's Latin-1, as UTF-8. Bytes that already form a UTF-8
// sequence (a name from a file system that writes UTF-8) pass as they are,
// so nothing is converted twice.
std::string LOG_ConsoleUtf8(std::string_view text);

// Whether `stream` takes UTF-8: it is the journal's stream (JOURNAL_STREAM
// names its device and inode), or a terminal under a UTF-8 locale (LC_ALL,
// LC_CTYPE, LANG).
bool LOG_ConsoleWantsUtf8(FILE* stream);
#endif

#ifdef _WIN32
// `text`, in the code page `codePage`, as UTF-16: the conversion a console
// gets, with the ANSI code page.
std::wstring LOG_ConsoleWide(std::string_view text, unsigned codePage);
#endif
