// Files under names of their own: which names stay inside their directory,
// copies and moves under a free name, renames that never replace, deletion.
//
// Invariant: nothing here ever overwrites or deletes a file it did not
// create. A name already taken gets a numbered suffix instead ("name.1",
// "name.2", ...).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The modification time `info` shows; Windows keeps whole seconds in
// struct stat, the nanoseconds are then 0.
struct timespec FILE_ModifiedTime(const struct stat& info);

// What tells one file from another at `path`, whatever its name: the device,
// the file's number, its size and modification time, as text; "" when there is
// no file there. A file renamed over `path` changes it, even when a file number
// is reused.
std::string FILE_Identity(const std::string& path);

// Whether a sync of a file in `a` is known to carry the directory changes
// made before it in `b` (existing paths): they are on one file system, and
// that file system makes every earlier directory change durable with a sync
// of any of its files (ext4 in its journaled data modes and XFS, on Linux).
// false when it cannot be told, and on any other file system, where each
// directory is synced itself.
bool FILE_SyncCarriesDirectoryChanges(const std::string& a, const std::string& b);

// Renames `from` to `to` unless `to` is taken. 0, or -1 with errno (EEXIST
// when `to` is taken).
int FILE_RenameNoReplace(const std::string& from, const std::string& to);

// True for a name that stays inside the directory it is joined to: not empty,
// not "." or "..", without "/".
bool FILE_IsPlainName(std::string_view name);

// The first of `name`, `name.1`, `name.2`, ... that does not exist in
// `directory`. Assumes the numbers in use are mostly contiguous, so that a
// logarithmic number of probes finds the next one; where copies were removed
// a freed number may be taken again, never a name in use.
std::string FILE_FreeName(const std::string& directory, const std::string& name);

// True when `path` names an existing directory entry (of any kind).
bool FILE_PathTaken(const std::string& path);

// Copies the file `source` into `directory` under a free name (above),
// created exclusively and, unless `flush` is false, flushed to disk before
// returning. The path of the copy, or "" with errno set (no partial copy is
// left).
std::string FILE_CopyUnique(const std::string& source, const std::string& directory,
                            const std::string& name, bool flush = true);

// Writes `bytes` into `directory` under a free name (above), created
// exclusively and, unless `flush` is false, flushed to disk before
// returning. The path of the file, or "" with errno set (no partial file is
// left).
std::string FILE_SaveUnique(std::string_view bytes, const std::string& directory,
                            const std::string& name, bool flush = true);

// Moves the file `source` into `directory` (created when missing) under a
// free name, without ever replacing a file there. The new path, or "" with
// errno set.
std::string FILE_MoveUnique(const std::string& source, const std::string& directory,
                            const std::string& name);

// Deletes the file at `path`; on Windows a file another program holds for a
// moment is tried again for about a second and a half. 0, or -1 with errno
// set (EACCES for a file held or protected, ENOENT for one gone).
int FILE_Delete(const std::string& path);

#ifdef _WIN32
// `name` in the ANSI code page; false when the code page cannot carry it.
bool FILE_AnsiName(const wchar_t* name, std::string& ansi);
// An ANSI path as a wide one; false when it does not convert.
bool FILE_WideName(const std::string& ansi, std::wstring& wide);
// A wide name in UTF-8, as the log shows a name the code page cannot carry.
std::string FILE_Utf8Name(const std::wstring& wide);
#endif
