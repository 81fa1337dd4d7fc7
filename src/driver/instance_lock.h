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
// - a lease record in "quelmarin.lease" inside the directory (driver/lease.h:
//   machine id, host, PID, a token of the run, a renewal count), renewed
//   every few seconds by a thread, for shares whose locks do not reach other
//   machines. A client that finds another machine's lease watches it on its
//   own monotonic clock: while it changes, its holder runs; unchanged for the
//   lease's life, its holder is gone and the lease is taken over. A client
//   that ends cleanly marks its lease released.
// - on Linux also `flock` on a file of /dev/shm named after the directory's
//   real path, so that a directory deleted and made again under the same
//   path stays locked on this machine.
// A process that ends, however it ends, releases its OS locks with it; its
// lease stops changing. A clean end also removes the /dev/shm file.
//
// The holder keeps checking: at every renewal, and whenever the loop asks
// (CheckLeases, before each request), it reads its lease back. A lease that
// is no longer its own, missing or damaged means another client may be
// serving the directory (this one was suspended past its lease's life, or
// the file was deleted or overwritten): the directory is reported lost, its
// lease is no longer renewed nor released, and the client takes no request
// from it until Take gets it back. A lock file another user left is taken over
// when it is free and the directory lets this user replace it; lock files
// are created writable by whoever the directory lets write.
//
// Linux: "quelmarin.lock" held open inside the input directory would keep
// the directory's deletion from reaching the directory watch until it is
// closed (the kernel reports the deletion of a directory only once nothing
// inside it is open). The loop calls CheckLost() after each wake-up: a lock
// file that was deleted (as the first step of deleting its directory) is
// closed at once, and the directory is locked again when it is made again.
// CheckLost also tells when the path names another directory than the one
// locked (a share mounted over it): Take then locks the one there now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/lease.h"
#include "workdir/workdir.h"

// What a reader sees of a directory's lock, without taking it.
struct InstanceLockProbe {
    bool held = false;  // a running process holds the lock (here or on another machine)
    long pid = 0;       // the PID the lock file names (the last holder's when not held); 0 if none
    std::string host;   // the holder's host, when held on another machine
    // Not held: another machine's lease was there, seen unchanged while watched.
    bool unchanged = false;
};
// A lease of another machine whose OS lock is free is watched for up to
// `watch` (never longer than its own life) to tell whether it changes; a
// lease seen changing holds, one unchanged holds only when `watch` is 0
// (not watched at all: the reader cannot tell).
InstanceLockProbe InstanceLock_Probe(const std::string& directory,
                                     std::chrono::milliseconds watch = {},
                                     const LeaseTiming& timing = {});

class InstanceLock {
  public:
    enum class Result {
        Taken,          // this process holds the directory's lock now
        HeldElsewhere,  // another process holds it
        // Another machine's lease is being watched: not yet known whether
        // its holder runs. Take again later (TakeWatching waits for it).
        Watching,
        Unavailable,  // the lock file cannot be made or locked (missing directory, no rights)
    };

    // `machine` names this machine in the leases (Lease_MachineId); empty:
    // the system's machine id.
    explicit InstanceLock(const std::string& machine = "", const LeaseTiming& timing = {});
    // The same, set after construction (before the first Take).
    void Configure(const std::string& machine, const LeaseTiming& timing);
    // Called from the renewing thread when a lease is found lost or a path
    // names another directory than the one locked, so that the loop looks
    // at once rather than at its next wake-up.
    void OnTrouble(std::function<void()> call) { onTrouble_ = std::move(call); }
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
    // A directory held but reported lost (CheckLeases) is taken back once
    // its lease lets it: without one, with a released one, or with one left
    // unchanged for the lease's life. Watching: another machine's lease is
    // being watched (the OS locks are let go meanwhile).
    Result Take(const std::string& directory, long* holderPid, int* error);
    // Take, waiting out Watching (polled within each renewal period);
    // `watching` is called once, with Detail(), when the wait begins.
    Result TakeWatching(const std::string& directory, long* holderPid, int* error,
                        const std::function<void(const std::string& detail)>& watching);

    // What the last Take that did not succeed found, for the operator.
    const std::string& Detail() const { return detail_; }

    // Closes lock files deleted since they were taken; true when one was, or
    // when a path names another directory than the one locked, so that the
    // directory there is locked (again) before its requests are taken.
    bool CheckLost();

    // The directories whose lease is no longer this client's, read now (and
    // at every renewal): each is reported once, as the directory given to
    // Take and what its lease shows instead.
    struct Loss {
        std::string directory;
        std::string detail;
    };
    std::vector<Loss> CheckLeases();

    const LeaseTiming& Timing() const { return timing_; }

    // Whether `directory` (as given to Take) is among the directories this
    // object took, its lock file kept or not.
    bool Holds(const std::string& directory);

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
        uint64_t renewals = 0;
        bool leaseLost = false;  // its lease is no longer this client's
        bool lossReported = false;
        std::string lossDetail;
        bool movedSaid = false;  // the renewing thread told of it not being in place
        // Since when its renewals fail to be written (a read-only file, a
        // share that takes no writes); unset while they are written.
        std::optional<std::chrono::steady_clock::time_point> failingSince;
    };
    // Defined per platform: whether `held`'s lock file is still there and
    // its path still names the directory locked.
    bool inPlace(const Held& held) const;
    // The lease's verdict once the OS locks are ours; Taken clears the
    // directory's watch. `takenFromUs`: this client held the directory and
    // saw its lease replaced, so a lease there is a live client's, whatever
    // machine and PID it names. Called with mutex_ held.
    Result judgeLease(const std::string& directory, const std::string& key, long* holderPid,
                      bool takenFromUs = false);
    // Writes this client's lease into `held`'s directory: "" once written,
    // else why not. Called with mutex_ held.
    std::string writeOwnLease(Held& held, bool released = false);
    // Whether the lease in `held`'s directory is still this client's; when
    // not, marks it lost. Called with mutex_ held.
    bool verifyLease(Held& held);
    void ensureHolder();
    void startRenewing();
    void stopRenewing();
    void renewLeases();
    std::vector<Held> held_;
    std::string detail_;
    std::string machine_;
    LeaseTiming timing_;
    LeaseHolder holder_;  // made at the first take
    // Other machines' leases being watched, by directory identity.
    std::map<std::string, LeaseWatch> watches_;
    std::function<void()> onTrouble_;
    std::mutex mutex_;  // held_ between Take/Release and the renewing thread
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread renewer_;
};
