// The lease record of a directory's lock: which client holds it, on which
// machine, and a renewal count that moves every few seconds while it runs.
// A client elsewhere honours it while it keeps changing; on the holder's own
// machine the OS lock decides.
//
// "Alive" is judged by observation on the reader's own monotonic clock: a
// record seen unchanged for longer than several renewal periods belongs to a
// client that stopped (or was suspended: it finds its lease taken when it
// wakes and stops taking requests). The calendar times in the record are for
// people; two machines' clocks are never compared.
//
// The machine is named by a lasting machine id (the system's, or one made
// once and kept in the working directory), which a cloned machine or a
// container of the same kernel does not share the way it shares a host name
// and a boot id. Records of older clients (host and boot id only) are read
// too; they are judged by observation alone.
//
// The record is text of a fixed length (padded with spaces), rewritten in
// place, so that a reader never sees it half shorter than before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How often a holder renews its leases, and how long another client watches
// a lease unchanged before it takes its holder for gone: six renewals, since
// a busy machine or a slow share may miss a few.
struct LeaseTiming {
    std::chrono::milliseconds renew{5000};
    std::chrono::milliseconds life{30000};
    static LeaseTiming WithPeriod(std::chrono::milliseconds renew) { return {renew, 6 * renew}; }
};

// Older clients wrote 256 bytes and read up to 512: they still read these.
inline constexpr size_t kLeaseRecordSize = 512;

struct LeaseRecord {
    std::string machine;  // lasting machine id; empty in an older client's record
    std::string host;     // for people
    std::string boot;     // identity of the machine's current boot, for older clients
    std::string pids;     // the PID namespace the PID belongs to ("" where none)
    long pid = 0;
    std::string token;      // drawn at each start: which run of the client wrote it
    uint64_t count = 0;     // renewals since the lease was taken
    int64_t periodMs = 0;   // the writer's renewal period; 0 when not said
    int64_t started = 0;    // calendar seconds, for people
    int64_t renewed = 0;    // calendar seconds, for people
    bool released = false;  // ended cleanly
};

std::string Lease_Format(const LeaseRecord& record);
// The record as an earlier client wrote it: host, boot, pid, started,
// renewed and state alone, 256 bytes.
std::string Lease_FormatEarlier(const LeaseRecord& record);
// The record `text` holds, when it is one exactly as Lease_Format (or an
// earlier client, Lease_FormatEarlier) writes it.
std::optional<LeaseRecord> Lease_Parse(std::string_view text);

// Who writes a lease: this run of the client on this machine.
struct LeaseHolder {
    std::string machine;
    std::string host;
    std::string boot;
    std::string pids;
    long pid = 0;
    std::string token;
    int64_t started = 0;
    int64_t periodMs = 0;
};
// This process, on the machine `machine` (Lease_MachineId), with a token of
// its own.
LeaseHolder Lease_Holder(const std::string& machine, const LeaseTiming& timing);
// The holder's record at its `count`-th renewal, calendar time `now`.
LeaseRecord Lease_Own(const LeaseHolder& holder, uint64_t count, int64_t now);
// Whether `record` was written by this very run of the client.
bool Lease_IsOurs(const LeaseRecord& record, const LeaseHolder& holder);

// What a lease found in a directory whose OS lock this client has just
// taken says about it (`text` is the file's content, nullopt when there is
// none): Free when nobody can be serving the directory elsewhere (no lease,
// a damaged one, released, ours, or of a process of this machine and PID
// namespace that is gone); Watch when a client elsewhere (another machine, a
// container, an older client) may be: alive while the record keeps
// changing. The PID namespace matters: containers may share a machine id,
// and a PID of another namespace tells nothing here. A damaged record (cut
// by a power cut) keeps nobody out: a holder that finds its lease damaged
// takes no more requests, as it does when its lease is gone.
enum class LeaseVerdict { Free, Watch };
LeaseVerdict Lease_Judge(const std::optional<std::string>& text, const LeaseHolder& self,
                         const std::function<bool(long pid)>& running);

// A foreign lease watched on this machine's monotonic clock. Alive as soon
// as a reading differs from the one before; Gone once the same reading has
// been seen for `window` (LeaseWatch_Window); Undecided until then.
class LeaseWatch {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { Undecided, Alive, Gone };
    Outcome See(const std::string& text, Clock::time_point now, std::chrono::milliseconds window);
    void Forget() { seen_.reset(); }

  private:
    std::optional<std::string> seen_;
    Clock::time_point since_{};
};
// How long `text` must stay unchanged: our own lease life, or six of the
// writer's renewal periods when it renews more slowly (at most a minute).
std::chrono::milliseconds LeaseWatch_Window(const std::string& text, const LeaseTiming& timing);

// "PID 123 on host X, lease renewed at 2025/01/31 10:00:00 by its clock"
std::string Lease_Describe(const LeaseRecord& record);
// The same for a file's content, or "a damaged lease" for one that is not a
// record.
std::string Lease_DescribeText(const std::string& text);

// This machine's lasting identity: the system's machine id (`systemId`),
// else one made once and kept in `keepDirectory` (kMachineIdFileName); ""
// when neither can be had.
std::string Lease_MachineId(const std::string& keepDirectory);
std::string Lease_MachineId(const std::string& keepDirectory, const std::string& systemId);

// Defined per platform. The system's machine id ("" when it has none), this
// process's PID namespace ("" where there are none), the host name and the
// boot id (for people and for older clients).
std::string Lease_SystemMachineId();
std::string Lease_PidNamespace();
std::string Lease_HostName();
std::string Lease_BootId();
