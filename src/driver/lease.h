// The lease record of a directory's lock: who holds it, from which machine,
// and when it was last renewed. A client on another machine honours it while
// it is fresh; on the holder's own machine the OS lock decides.
//
// The record is text of a fixed length (padded with spaces), rewritten in
// place, so that a reader never sees it half shorter than before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int64_t kLeaseRenewSeconds = 5;
// Six renewals: a busy machine or a slow share may miss a few.
inline constexpr int64_t kLeaseLifeSeconds = 30;
inline constexpr size_t kLeaseRecordSize = 256;

struct LeaseRecord {
    std::string host;
    std::string boot;  // identity of the machine's current boot; may be empty
    long pid = 0;
    int64_t started = 0;  // calendar seconds
    int64_t renewed = 0;
    bool released = false;  // ended cleanly
};

std::string Lease_Format(const LeaseRecord& record);
std::optional<LeaseRecord> Lease_Parse(std::string_view text);

// This machine's record for `pid`.
LeaseRecord Lease_Own(long pid, int64_t started, int64_t now);

// Whether `record` shows a client of another machine that holds the lock
// now, seen from this machine at `now`.
bool Lease_HeldElsewhere(const LeaseRecord& record, int64_t now);

// "PID 123 on host X, lease renewed 3 s ago"
std::string Lease_Describe(const LeaseRecord& record, int64_t now);

// Defined per platform. The boot time is in calendar seconds, 0 when unknown.
std::string Lease_HostName();
std::string Lease_BootId();
int64_t Lease_BootTime();
