// The crash explorer's traces: the operations that change durable state, as
// the preload shim (tests/crash/shim.cpp) writes them, one run per file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace crash {

// One operation of a trace (one line of the shim's trace file).
struct TraceOp {
    int step = 0;      // the step whose process did it
    long local = 0;    // its number in that process (the shim's QM_CRASH_AT); 0 for one of
                       // another thread's or of the harness's, never a kill point
    long pid = 0;      // the process's id (0: the harness's)
    bool ok = false;   // the call succeeded
    std::string kind;  // create mkdir write trunc resize fsync dsync dirsync rename link unlink
                       // rmdir send; "drop": the harness dropped request `offset` at `path` (after
                       // the file's create, write and fsync, which it adds as well)
    unsigned long long dev = 0, ino = 0;
    std::string path, path2;
    long long offset = 0;  // write: file offset; resize: length; send: gateway port
    std::string data;      // write, send: the bytes
    std::string Describe() const;
};

// One run's trace.
struct RunTrace {
    std::vector<TraceOp> ops;  // in the order they happened
    // Numbered operations before the client said it was ready (its start-up,
    // the roll-forward with it, is over); -1 when it never said.
    long readyAfter = -1;
    // The operation the process was killed before, as the shim saw it.
    std::optional<TraceOp> killedBefore;
};

RunTrace ReadTrace(const std::string& path, int step);

// A trace line the harness adds for a request file it dropped (so that a
// power cut after it finds the file on disk): the file's creation, content
// and sync.
std::string DroppedFileLines(const std::string& path, int reference);

// Whether two operations are the same call on the same names (names that
// carry the process's id, such as temporary files, differ by it only).
bool SameOperation(const TraceOp& a, const TraceOp& b);

// The first numbered operation of `run` (ops of one process, numbered from 1)
// that differs from the recording's operation of that number in
// `recorded`; an empty text when every one matches, the operation the kill
// fell before included.
std::string FirstDifference(const RunTrace& run, const std::vector<TraceOp>& recorded,
                            long killedAt);

bool IsForwardingSend(const TraceOp& op);
bool PathEndsWith(const TraceOp& op, const std::string& suffix);

}  // namespace crash
