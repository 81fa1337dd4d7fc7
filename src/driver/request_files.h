// Request files on disk, beyond reading them: which names the client accepts,
// the backup copy, moving a file aside, and the marker that tells a request
// was in progress when the client stopped.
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

#include "workdir/workdir.h"

// Where request files that stay unreadable are moved, inside RootPathIn.
inline constexpr const char* kSetAsideDirectoryName = "quelmarin-rechazados";

// The modification time `info` shows; Windows keeps whole seconds in
// struct stat, the nanoseconds are then 0.
struct timespec Quelmarin_ModifiedTime(const struct stat& info);

// Renames `from` to `to` unless `to` is taken. 0, or -1 with errno (EEXIST
// when `to` is taken).
int Quelmarin_RenameNoReplace(const std::string& from, const std::string& to);

// True for a name that stays inside the directory it is joined to: not empty,
// not "." or "..", without "/".
bool Quelmarin_IsPlainFileName(std::string_view name);

// The first of `name`, `name.1`, `name.2`, ... that does not exist in
// `directory`. Assumes the numbers in use are mostly contiguous, so that a
// logarithmic number of probes finds the next one; where copies were removed
// a freed number may be taken again, never a name in use.
std::string Quelmarin_FreeName(const std::string& directory, const std::string& name);

// True when `path` names an existing directory entry (of any kind).
bool Quelmarin_PathTaken(const std::string& path);

// Copies the file `source` into `directory` under a free name (above),
// created exclusively and, unless `flush` is false, flushed to disk before
// returning. The path of the copy, or "" with errno set (no partial copy is
// left).
std::string Quelmarin_CopyUnique(const std::string& source, const std::string& directory,
                                 const std::string& name, bool flush = true);

// Writes `bytes` into `directory` under a free name (above), created
// exclusively and, unless `flush` is false, flushed to disk before
// returning. The path of the file, or "" with errno set (no partial file is
// left).
std::string Quelmarin_SaveUnique(std::string_view bytes, const std::string& directory,
                                 const std::string& name, bool flush = true);

// The largest request file the client reads: far beyond any request a packet
// can carry, small enough to hold in memory.
inline constexpr size_t kMaxRequestFileSize = 16 * 1024 * 1024;

// Moves the file `source` into `directory` (created when missing) under a
// free name, without ever replacing a file there. The new path, or "" with
// errno set.
std::string Quelmarin_MoveUnique(const std::string& source, const std::string& directory,
                                 const std::string& name);

// Deletes the file at `path`; on Windows a file another program holds for a
// moment is tried again for about a second and a half. 0, or -1 with errno
// set (EACCES for a file held or protected, ENOENT for one gone).
int Quelmarin_DeleteFile(const std::string& path);

#ifdef _WIN32
class PassedOverFiles;

// `name` in the ANSI code page; false when the code page cannot carry it.
bool Quelmarin_AnsiName(const wchar_t* name, std::string& ansi);
// An ANSI path as a wide one; false when it does not convert.
bool Quelmarin_WideName(const std::string& ansi, std::wstring& wide);
// Moves the file `name` of `directory`, whose name the ANSI code page cannot
// carry, into the set-aside directory (under a free name), with a WARNING
// naming it in UTF-8; a move that fails is reported once (`reported`).
void Quelmarin_SetAsideUnrepresentable(const std::string& directory, const wchar_t* name,
                                       PassedOverFiles& reported);
#endif
