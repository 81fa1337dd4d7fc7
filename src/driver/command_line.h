// The client's command line: every option, its parsing and its limits.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver/settings.h"

enum class CommandLineResult {
    Run,      // the settings are complete
    Fail,     // start-up fails (a message was printed, or a required option is missing)
    Help,     // usage was printed; nothing to run
    Version,  // the version was printed; nothing to run
};

// Fills `settings` from the command line, starting from the defaults. -l
// opens the log at once. getopt permutes `argv` (unless POSIXLY_CORRECT is
// set), so options after other arguments are still read.
CommandLineResult Quelmarin_ParseCommandLine(int argc, char** argv, Settings& settings);

void Quelmarin_PrintUsage(FILE* out, const char* program);

// Reads a number the way atoi does (leading blanks, a sign, digits; anything
// else reads as 0), saturating at the limits of a 32-bit integer.
int32_t Quelmarin_ReadNumber(const char* text);
