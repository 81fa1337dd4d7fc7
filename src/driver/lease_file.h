// The lease file of a directory ("quelmarin.lease"), read and written the
// same way by the instance lock and by readers that only look; defined per
// platform beside the instance lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// The file's content (at most twice a record's length); nullopt when there
// is none, it cannot be read or it is no regular file (a FIFO there is never
// waited on).
std::optional<std::string> LeaseFile_Read(const std::string& directory);

// Rewrites the file in place with `text` (one write of the fixed length),
// made writable by whoever the directory lets write when it is new. Called
// only while this process holds the directory's lock. Returns "" once
// written, else why not (for the operator): a lease that cannot be written
// keeps nobody out.
std::string LeaseFile_Write(const std::string& directory, const std::string& text);

struct InstanceLockProbe;
struct LeaseTiming;

// For a reader whose OS locks showed no holder: whether the directory's
// lease shows a client elsewhere, watched for up to `watch` (see
// InstanceLock_Probe); fills `probe` when it does.
void LeaseFile_Probe(const std::string& directory, std::chrono::milliseconds watch,
                     const LeaseTiming& timing, InstanceLockProbe& probe);
