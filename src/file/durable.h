// Writing files so that a crash leaves either the old content or the new,
// never half of either.
#pragma once

#include <string>
#include <string_view>

// Replaces `path` with `data`: writes a temporary file beside it, fsyncs it,
// renames it over `path` and fsyncs the directory. Returns 0, or -1 with errno
// set (the old file is then untouched and no temporary file is left).
int FILE_WriteWhole(const std::string& path, std::string_view data);

// FILE_WriteWhole, the new file taking the mode (POSIX) of the file it
// replaces, 0600 when there was none: a file that may hold passwords is never
// made readable to others by being rewritten.
int FILE_ReplaceKeepingMode(const std::string& path, std::string_view data);

// Appends `data` to `path` (created when missing) and fsyncs before returning.
// Returns 0, or -1 with errno set.
int FILE_AppendDurable(const std::string& path, std::string_view data);

// Moves the file `from` over `to` in one step: a reader of `to` sees the old
// file or the new one, never neither. The directories are synced afterwards,
// so the move survives a power loss. Returns 0, or -1 with errno set (EXDEV
// when the two are on different file systems; `from` is then untouched).
int FILE_ReplaceFile(const std::string& from, const std::string& to);

// Flushes the directory entry changes of `directory` to disk (nothing to do
// where the system writes them through). Returns 0, or -1 with errno set.
int FILE_SyncDirectory(const std::string& directory);
