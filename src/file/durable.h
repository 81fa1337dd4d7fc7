// Writing files so that a crash leaves either the old content or the new,
// never half of either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces `path` with `data`: writes a temporary file beside it, fsyncs it,
// renames it over `path` and fsyncs the directory. Returns 0, or -1 with errno
// set (the old file is then untouched and no temporary file is left).
int FILE_WriteWhole(const std::string& path, std::string_view data);

// As FILE_WriteWhole, but the directory is not synced: for a caller whose
// next sync of a file on the same file system carries the rename (an ordered
// journal writes directory changes in order), where the new file's data is
// on disk before the rename and so whole whenever its name is.
int FILE_WriteWholeNameLater(const std::string& path, std::string_view data);

// FILE_WriteWhole, the new file taking the mode (POSIX) of the file it
// replaces, 0600 when there was none: a file that may hold passwords is never
// made readable to others by being rewritten.
int FILE_ReplaceKeepingMode(const std::string& path, std::string_view data);

// Appends `data` to `path` (created when missing) and fsyncs before returning;
// when it creates the file it syncs the directory too, so that the file is
// not lost with its directory entry. Returns 0, or -1 with errno set.
int FILE_AppendDurable(const std::string& path, std::string_view data);

// The name FILE_WriteWhole writes `path` under before renaming it:
// "<path>.tmp.<pid>.<n>".
std::string FILE_TemporaryName(const std::string& path);

// Removes from `directory` the temporary files FILE_WriteWhole left behind
// when its process was killed: names "<name>.tmp.<pid>.<n>" whose process is
// no longer running (this process's own and any running one's are kept).
// Returns the paths removed.
std::vector<std::string> FILE_RemoveStaleTemporaries(const std::string& directory);

// Whether a process of this PID is running.
bool FILE_ProcessRunning(long pid);

// This process's PID.
long FILE_ProcessId();

// Moves the file `from` over `to` in one step: a reader of `to` sees the old
// file or the new one, never neither. The directories are synced afterwards,
// so the move survives a power loss. Returns 0, or -1 with errno set (EXDEV
// when the two are on different file systems; `from` is then untouched).
int FILE_ReplaceFile(const std::string& from, const std::string& to);

// Gives the file `path`, about to be moved into `directory`, the group a file
// made there gets: the directory's own when it is set-group-ID (POSIX; a
// move keeps the group the file was made with, which the readers of a
// shared directory may not be in). 0 when done or nothing is to be done,
// else -1 with errno set (the file keeps its group). Does nothing on
// Windows.
int FILE_TakeDirectoryGroup(const std::string& path, const std::string& directory);

// Removes the file `path` and syncs its directory, so that the removal
// survives a power loss. 0 when it is gone (a file already missing included),
// else -1 with errno set.
int FILE_RemoveDurable(const std::string& path);

// Flushes the directory entry changes of `directory` to disk (on Windows
// FlushFileBuffers on the directory opened with FILE_FLAG_BACKUP_SEMANTICS:
// MOVEFILE_WRITE_THROUGH alone does not make a rename durable). Returns 0, or
// -1 with errno set.
int FILE_SyncDirectory(const std::string& directory);

// Whether the file system of `directory` has no room left for a new file:
// no free block, or no free inode. false when it cannot be told.
bool FILE_DirectoryFull(const std::string& directory);
