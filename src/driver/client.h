// The running client: its settings, the state of the request in hand, the
// processing loop's clocks, and the operations the loop hands work to.
//
// One Client lives for the whole run and is handed to every driver step; a
// test builds one, points it at temporary directories, replaces the callees
// with stand-ins and throws it away.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/answered_files.h"
#include "driver/gateway_outage.h"
#include "driver/in_flight.h"
#include "driver/instance_lock.h"
#include "driver/pending_responses.h"
#include "driver/service_notify.h"
#include "driver/settings.h"
#include "xml/request_state.h"

struct Client;

// The millisecond clock that times the processing of one request.
using ProcessClock = std::chrono::steady_clock;

// Request files the scan leaves alone for a while, each with a mark of its
// own kind:
//  - Unusable: read and found unusable (not XML, wrong root, a "|" in a
//    value, too long) or not yet whole: skipped until its size or
//    modification time changes, so that one bad file does not hold back the
//    files behind it; set aside after --set-aside-after.
//  - Locked: could not be opened or read for the moment (a lock, a sharing
//    violation, a permission): tried again once its back-off runs out, and
//    never set aside for that alone.
//  - Answered: answered, but could not be deleted: skipped until it changes,
//    never sent again, never set aside.
// Every mark has a back-off, one second growing to kLookAgainBound
// (kRetryLockedBound for a locked file, expected to be released soon), after
// which the loop looks at the file again even when the directory watch does
// not report its changes (a write under -w 1, say).
class PassedOverFiles {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Reason { Unusable, Locked, Answered };
    static constexpr std::chrono::milliseconds kLookAgainFirst{1000};
    static constexpr std::chrono::milliseconds kLookAgainBound{8000};
    static constexpr std::chrono::milliseconds kRetryLockedBound{2000};

    // Marks `name` in `directory` unusable as it is now, at `now`. A file
    // marked again unchanged keeps the time of its first mark. false when it
    // cannot be read.
    bool Mark(const std::string& directory, const std::string& name,
              TimePoint now = std::chrono::steady_clock::now());
    // Marks `name` for `reason`, as `info` showed it before it was read.
    // Returns true when the file had no mark of this reason before.
    bool Mark(const std::string& name, const struct stat& info, Reason reason,
              TimePoint now = std::chrono::steady_clock::now());
    // True when `name` is to be left alone now: marked, and unchanged since
    // (`info`), and for a locked file, its back-off not yet run out. A mark
    // whose file changed is forgotten, but for a locked file's.
    bool Skips(const std::string& name, const struct stat& info,
               TimePoint now = std::chrono::steady_clock::now());
    bool IsMarked(const std::string& name) const { return marks_.count(name) != 0; }
    std::optional<Reason> ReasonOf(const std::string& name) const;
    std::vector<std::string> MarkedNames() const;
    // Forgets the marks of every name not in `present` (files gone).
    void KeepOnly(const std::vector<std::string>& present);
    size_t Size() const { return marks_.size(); }
    // The names marked `reason` since at or before `cutoff`.
    std::vector<std::string> MarkedBefore(TimePoint cutoff, Reason reason = Reason::Unusable) const;
    // The locked files held since at or before `cutoff` and not yet reported
    // so; each is returned once.
    std::vector<std::string> TakeLongLocked(TimePoint cutoff);
    // When the loop should look at the marked files again at the latest:
    // marks whose back-off ran out get the next, longer one. None without marks.
    std::optional<TimePoint> NextLook(TimePoint now = std::chrono::steady_clock::now());
    void Forget(const std::string& name) { marks_.erase(name); }
    // True the first time `name` is given: for a file reported once and
    // then left alone (a name the scan cannot take at all).
    bool ReportOnce(const std::string& name) { return reported_.insert(name).second; }

  private:
    struct Stamp {
        off_t size;
        struct timespec modified;
        TimePoint since;
        Reason reason;
        std::chrono::milliseconds backOff;
        TimePoint lookAt;
        bool reportedLong = false;
    };
    static bool unchanged(const Stamp& stamp, const struct stat& info);
    static void backOff(Stamp& stamp, TimePoint now);
    std::map<std::string, Stamp> marks_;
    std::set<std::string> reported_;
};

// The request files waiting in RootPathIn, read from the directory once and
// handed out over several passes: with a backlog of thousands of files a
// read per pass would make the scans' cost grow with the square of it. The
// directory is read again whenever a name may have appeared in it (the watch
// says so, or cannot tell) or the list ran out, so that each pass still takes
// the first waiting names in byte order, as a fresh read would give them.
class PendingRequestFiles {
  public:
    // The first `count` request files of `directory`: regular files named
    // "*.xml" (the suffix in any case), less those `passedOver` skips, in byte
    // order of their names. `mayHaveNewNames` false lets it serve the names
    // kept from its last read, checking that each is still there.
    std::vector<std::string> Take(const std::string& directory, size_t count,
                                  PassedOverFiles& passedOver, bool mayHaveNewNames);
    // Puts back a name handed out whose file is still waiting.
    void GiveBack(const std::string& name);
    uint64_t Reads() const { return reads_; }

  private:
    void insert(const std::string& name);
    std::vector<std::string> names_;  // in descending byte order: the next name is last
    uint64_t reads_ = 0;
    // Windows: request files passed over for lacking the archive attribute,
    // each logged once by name while it lacks it.
    std::set<std::string> withoutArchive_;
};

// What the processing loop calls; production fills these with the request
// exchange, the keep-alive message and the forwarding of the queue.
struct ClientCallees {
    // Carries one request file (`fileName` in RootPathIn) through the
    // exchange. `slotStart` is when the slot's turn began; a send to the
    // gateway restarts `keepAliveClock` (calendar seconds).
    std::function<void(Client&, int slot, const std::string& fileName,
                       ProcessClock::time_point slotStart, int64_t& keepAliveClock)>
        ProcessRequest;
    std::function<void(Client&)> MensajeDeVida;
    // 0 when every queued authorization was forwarded, -1 when some remain.
    std::function<int(Client&)> EnviarRecetasPreautorizadas;
    // Calendar time in seconds.
    std::function<int64_t()> Now;
};

// The callees in use until the exchange, keep-alive and forwarding are wired:
// the exchange leaves the request file where it is, keep-alive does nothing,
// forwarding keeps the queue (-1); Now reads the calendar clock.
ClientCallees Quelmarin_DefaultCallees();

// How the directory watch is doing. A watch that could not start, or was
// lost with its directory, is started again at RetryAt: at once after a
// loss, then after a back-off that grows from a second to a minute (never
// beyond WaitTimeout). Failures in a row are summarised in the log rather
// than logged one by one.
struct WatchHealth {
    bool Broken = false;
    int Failures = 0;  // failed starts and losses since the last good wait
    std::chrono::steady_clock::time_point RetryAt{};
    std::chrono::steady_clock::time_point LastReport{};  // of the last failure logged
    std::string LastReason;                              // ... and its reason
};

// The input directory's instance lock, as the loop sees it. A directory that
// is not there at start-up cannot be locked; the loop takes its lock once it
// appears, and takes no request from it until then, so that a second client
// started on it meanwhile is never doubled: while another client holds the
// lock the loop leaves the directory's requests to it and tries again with
// the watch's back-off.
struct InputLockState {
    enum class Status {
        Held,         // this client holds it (or, without Lock, nothing to take)
        Waiting,      // not yet taken: the directory is missing or another client holds it
        Unprotected,  // it cannot be locked at all: requests are taken without it
    };
    Status State = Status::Held;
    InstanceLock* Lock = nullptr;  // the client's locks, held for the whole run
    bool Recheck = false;          // held, but the directory was made again since
    long ReportedHolder = -1;      // the other client's PID last logged; -1: none
    int Tries = 0;                 // failed takes in a row
    std::chrono::steady_clock::time_point RetryAt{};
};

// The processing loop's own state, kept for its whole run.
struct LoopState {
    int64_t ForwardingClock = 0;  // calendar seconds of the last forwarding attempt
    int64_t KeepAliveClock = 0;   // ... of the last keep-alive or request sent
    bool WatchStarted = false;    // the directory watch begins before the first scan
    uint32_t ChangeFilter = 0;
    uint64_t Waits = 0;  // waits begun (directory waits and the sleeps replacing them)
    WatchHealth Watch;
    InputLockState InputLock;
    uint64_t Answered = 0;           // requests answered since start-up
    int64_t LastGatewayContact = 0;  // calendar seconds of the last answer from a gateway; 0: none
    // The queue file's length in lines, counted again when its size or
    // modification time changes.
    struct {
        off_t Size = -1;
        time_t Modified = 0;
        size_t Lines = 0;
    } QueueSeen;

    // The latest moment the next wait may last to, whatever the directory
    // does: a step that must look again soon (a file to try again, a back-off
    // running out) sets it during the pass; the wait clears it as it begins.
    std::optional<std::chrono::steady_clock::time_point> WakeBy;
    void WakeNoLaterThan(std::chrono::steady_clock::time_point when) {
        if (!WakeBy || when < *WakeBy) {
            WakeBy = when;
        }
    }
};

struct Client {
    Settings settings;
    RequestState request;
    LoopState loop;
    PassedOverFiles passedOver;
    PendingRequestFiles pending;
    // The answered files that could not be deleted, as kept on disk
    // (driver/answered_files.h); each also holds an Answered mark.
    std::vector<AnsweredFile> answeredFiles;
    InFlightJournal inFlight;  // the request between its file's deletion and its end
    // Responses waiting for the output directory; the exchange hands every
    // response it writes through them.
    PendingResponses pendingResponses{settings};
    GatewayOutage gatewayOutage;  // for the event log
    ClientCallees callees = Quelmarin_DefaultCallees();
    ServiceNotifier notifier;  // silent unless opened
};
