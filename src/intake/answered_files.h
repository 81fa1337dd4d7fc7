// The list of answered request files that could not be deleted (an immutable
// file, a share that refuses deletion). Such a file stays in the input
// directory after its response; the list, kept in the working directory,
// tells the next run that it was answered, so that a restart never sends it
// to the gateway a second time. An entry leaves the list when its file is
// gone (removed by hand) or has changed (a new request under the same name,
// to be processed).
//
// Format: one line per file, "<name>\t<size>\t<modified seconds>\t<modified
// nanoseconds>\t<content hash>\n", the numbers in decimal, the hash (FNV-1a,
// 64 bits, of the file's bytes as they were read) in 16 hex digits. Readers
// accept "\r\n". The list is rewritten whole (write-temp, fsync, rename) on
// every change: it holds a handful of lines at most.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intake/passed_over.h"
#include "workdir/workdir.h"

struct AnsweredFile {
    std::string Name;
    int64_t Size = 0;
    int64_t ModifiedSeconds = 0;
    int64_t ModifiedNanoseconds = 0;  // 0 where the file system keeps whole seconds
    uint64_t Hash = 0;
    bool operator==(const AnsweredFile&) const = default;
};

// FNV-1a, 64 bits.
uint64_t Quelmarin_ContentHash(std::string_view bytes);

// The entry of the file `name` as `info` shows it, holding `bytes`.
AnsweredFile Quelmarin_AnsweredFileOf(const std::string& name, const struct stat& info,
                                      std::string_view bytes);

// The entries of the list in `workingDirectory`, in file order; none when there
// is no list or it cannot be read. The lines that do not read as an entry
// (damaged, cut short) are skipped and counted in `damaged` (may be null).
std::vector<AnsweredFile> Quelmarin_ReadAnswered(const std::string& workingDirectory,
                                                 size_t* damaged = nullptr);

// Replaces the list with `entries`; the list file goes when there are none.
// 0, or -1 with errno set.
int Quelmarin_WriteAnswered(const std::string& workingDirectory,
                            const std::vector<AnsweredFile>& entries);

// Puts `entry` into `entries` in place of any entry of the same name and
// writes the list durably. 0, or -1 with errno set, `entries` then unchanged
// (EINVAL for a name holding a tab or a line end, which would break the line).
int Quelmarin_RecordAnswered(const std::string& workingDirectory,
                             std::vector<AnsweredFile>& entries, const AnsweredFile& entry);

// How an entry compares with its file in `inputDirectory` now.
enum class AnsweredFileState {
    Same,        // unchanged: answered, to be left alone
    Gone,        // removed: the entry is no longer needed
    Changed,     // another size, time or content: a new request
    Unreadable,  // same size and time, content not readable for now
};
AnsweredFileState Quelmarin_CheckAnswered(const std::string& inputDirectory,
                                          const AnsweredFile& entry, struct stat& info);

// At start-up, before the first scan: the files of the list that are still
// there unchanged are marked answered (never sent again, never set aside),
// each named in a WARNING as waiting to be removed by hand; the entries of
// files gone or changed and the damaged lines leave the list.
// The list is kept in `workDir`, the files are those of `inputDirectory`.
void Quelmarin_LoadAnsweredFiles(const std::string& workDir, const std::string& inputDirectory,
                                 std::vector<AnsweredFile>& answered, PassedOverFiles& passedOver);

// Records the answered file `name`, which could not be deleted, as `info`
// shows it after its `bytes` were read; a failure is logged (the mark then
// lasts for this run only).
void Quelmarin_KeepAnsweredFile(const std::string& workDir, std::vector<AnsweredFile>& answered,
                                const std::string& name, const struct stat& info,
                                std::string_view bytes);

// Drops from the list the entries whose files lost their answered mark
// during the run (the file went or changed).
void Quelmarin_ForgetUnmarkedAnswered(const std::string& workDir,
                                      std::vector<AnsweredFile>& answered,
                                      const PassedOverFiles& passedOver);
