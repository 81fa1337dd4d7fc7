// One client per working directory and per input directory.
//
// Two clients on the same directories would both take the same request
// files and both number from the same "nroaut.txt", giving authorization
// numbers twice. At start-up the client locks each directory for its whole
// run and writes its PID, as decimal text and a line end, into the file
// "quelmarin.lock" there. A process that ends, however it ends, releases its
// locks with it. On Windows the lock is that file, kept open for writing with
// read sharing only, so that a second writer fails with a sharing violation
// while a reader can still read the PID. On Linux it is `flock` on a file of
// /dev/shm named after the directory's real path, kept open (a file held open
// in the input directory would hide its deletion from the directory watch);
// a directory deleted and made again under the same path stays locked. On
// Windows a directory cannot be deleted while its lock file is held open.
// The files stay in place after the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "workdir/workdir.h"

// What a reader sees of a directory's lock, without taking it.
struct InstanceLockProbe {
    bool held = false;  // a running process holds the lock
    long pid = 0;       // the PID the lock file names (the last holder's when not held); 0 if none
};
InstanceLockProbe InstanceLock_Probe(const std::string& directory);

class InstanceLock {
  public:
    enum class Result {
        Taken,          // this process holds the directory's lock now
        HeldElsewhere,  // another process holds it
        Unavailable,    // the lock file cannot be made or locked (missing directory, no rights)
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Locks "quelmarin.lock" in `directory` and writes this process's PID into
    // it. A directory this object already holds, under whatever name, counts
    // as taken (its "quelmarin.lock" is written again if it went with the
    // directory's deletion). HeldElsewhere: *holderPid is the holder's PID (0 when the file
    // names none yet). Unavailable: *error is an errno value.
    Result Take(const std::string& directory, long* holderPid, int* error);

    // Releases every lock held (also done on destruction).
    void Release();

  private:
    struct Held {
        intptr_t handle;  // descriptor or HANDLE of the lock file
        uint64_t volume;  // identity of the directory locked
        uint64_t index;
    };
    std::vector<Held> held_;
};
