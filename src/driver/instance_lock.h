// One client per working directory and per input directory, wherever two
// clients can meet: in one process or two, under two users, in two mount
// namespaces, on two machines sharing the directories.
//
// Two clients on the same directories would both take the same request
// files and both number from the same "nroaut.txt", giving authorization
// numbers twice. At start-up the client locks each directory for its whole
// run, by three means, any one of which keeps a second client out:
// - an OS lock on "quelmarin.lock" inside the directory, which holds the
//   holder's PID as decimal text and a line end. It goes by the directory's
//   identity, so symlinks, bind mounts and private /dev/shm do not matter,
//   and network file systems that carry locks (NFSv4, SMB) carry it to the
//   other machines. On Linux it is `flock` on the file kept open; on Windows
//   the file kept open for writing with read sharing only.
// - a lease record in "quelmarin.lease" inside the directory (host, boot id,
//   PID, start and renewal time), renewed every few seconds by a thread.
//   A client on another machine (another host name or boot id) honours it
//   while it is fresh, for shares whose locks do not reach other machines.
//   A client that ends cleanly marks it released.
// - on Linux also `flock` on a file of /dev/shm named after the directory's
//   real path, so that a directory deleted and made again under the same
//   path stays locked on this machine.
// A process that ends, however it ends, releases its OS locks with it; its
// lease runs out on its own. A lock file another user left is taken over
// when it is free and the directory lets this user replace it; lock files
// are created writable by whoever the directory lets write.
//
// Linux: "quelmarin.lock" held open inside the input directory would keep
// the directory's deletion from reaching the directory watch until it is
// closed (the kernel reports the deletion of a directory only once nothing
// inside it is open). The loop calls CheckLost() after each wake-up: a lock
// file that was deleted (as the first step of deleting its directory) is
// closed at once, and the directory is locked again when it is made again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workdir/workdir.h"

// What a reader sees of a directory's lock, without taking it.
struct InstanceLockProbe {
    bool held = false;  // a running process holds the lock (here or on another machine)
    long pid = 0;       // the PID the lock file names (the last holder's when not held); 0 if none
    std::string host;   // the holder's host, when held on another machine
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

    // Locks `directory` and writes this process's PID into its
    // "quelmarin.lock". A directory this object already holds, under
    // whatever name, counts as taken (its lock file is made and locked again
    // if it went with the directory's deletion). HeldElsewhere: *holderPid is
    // the holder's PID (0 when the file names none yet). Unavailable: *error
    // is an errno value. Either way Detail() says more (the holder's host and
    // lease, the file that could not be taken and why).
    Result Take(const std::string& directory, long* holderPid, int* error);

    // What the last Take that did not succeed found, for the operator.
    const std::string& Detail() const { return detail_; }

    // Closes lock files deleted since they were taken; true when one was, so
    // that the directory is locked again when it is there again.
    bool CheckLost();

    // Releases every lock held (also done on destruction).
    void Release();

  private:
    struct Held {
        std::string directory;
        intptr_t handle = -1;    // "quelmarin.lock" inside the directory; -1 once lost
        intptr_t pathLock = -1;  // the per-path lock of this machine (Linux); -1 if none
        uint64_t volume = 0;     // identity of the directory locked
        uint64_t index = 0;
        uint64_t pathKey = 0;  // of its real path (Linux)
    };
    void startRenewing();
    void stopRenewing();
    void renewLeases();
    std::vector<Held> held_;
    std::string detail_;
    int64_t started_ = 0;  // calendar seconds of the first take
    std::mutex mutex_;     // held_ between Take/Release and the renewing thread
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread renewer_;
};
