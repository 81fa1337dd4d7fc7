// Reading the files the client keeps and the requests it takes, whole or
// line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file at `path` into `bytes`, sharing it with writers (on
// Windows also with deleters) so that the pharmacy application is never kept
// from its file. 0, or -1 with errno set: ENOENT when it is gone, EFBIG when
// it holds more than `limit` bytes, anything else when it cannot be opened or
// read for the moment (a permission, a lock, another process holding it).
int FILE_ReadWhole(const std::string& path, std::string& bytes, size_t limit);

// The limit for the client's own files (its records, lists and copies), read
// whole whatever their size.
inline constexpr size_t kNoSizeLimit = SIZE_MAX;

// Appends the lines of the text file at `path` to `lines`, without their line
// ends (LF or CR LF: the client reads what either platform wrote). A last
// line without its line end counts as a line. false when the file cannot be
// read (`lines` is then unchanged).
bool FILE_ReadLines(const std::string& path, std::vector<std::string>& lines);
