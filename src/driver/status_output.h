// How --status sees names and prints its report, per platform. On Windows
// the report is UTF-8 throughout: names are listed through the wide-character
// API, so every file is seen whatever the ANSI code page can carry, and the
// client's own texts (paths given on the command line, names read from its
// files, all in the ANSI code page) are converted. A console gets the report
// as UTF-16 (WriteConsoleW); a file or a pipe gets UTF-8. --check's report
// is written the same way (its values are the parser's UTF-8). On POSIX
// names are bytes and the report is written as the console writes the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file in a directory the report lists, with its modification time.
struct ListedFile {
    std::string name;
    int64_t modified = 0;  // calendar seconds
};

// Whether the report's texts are UTF-8 (Windows) or the client's bytes.
extern const bool kStatusTextIsUtf8;

// The regular files of `directory`, or false when it cannot be read (a
// missing directory reads as empty when `missingIsEmpty`). Names are in the
// report's encoding.
bool Quelmarin_ListStatusFiles(const std::string& directory, bool missingIsEmpty,
                               std::vector<ListedFile>& files);

// A text of the client's (a path, a name from one of its files) in the
// report's encoding.
std::string Quelmarin_StatusEncoding(const std::string& text);

// Prints the report on standard output.
void Quelmarin_WriteStatus(const std::string& report);
