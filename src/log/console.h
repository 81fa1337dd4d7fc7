// What the client prints on standard output and standard error, apart from
// the log itself. On Windows the client's texts (its messages, paths, names
// from its files) are in the ANSI code page, while a console window shows the
// OEM code page (the 0xF1 of "se\xf1al" as a plus-minus sign): a console gets
// the text converted to UTF-16 and written with WriteConsoleW; a file or a
// pipe gets the bytes unchanged, as on POSIX, so that scripts reading them
// see what they always saw.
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

#ifdef _WIN32
// `text`, in the code page `codePage`, as UTF-16: the conversion a console
// gets, with the ANSI code page.
std::wstring LOG_ConsoleWide(std::string_view text, unsigned codePage);
#endif
