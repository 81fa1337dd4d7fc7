// Lease records: their text, who wrote one, and whether one may keep this
// client out.
#include "driver/lease.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "file/durable.h"
#include "file/file.h"
#include "file/whole_file.h"
#include "log/local_time.h"
#include "workdir/workdir.h"

namespace {

// Names and ids are written on one line each: anything that could break the
// record's lines or its fixed length is left out (five such fields and the
// numbers stay within kLeaseRecordSize).
std::string field(const std::string& value) {
    std::string clean;
    for (char c : value) {
        // The cast keeps bytes from 0x80 up, which a signed char would make negative. Cleaning a
        // value twice changes nothing, and Lease_Parse needs that when it formats a parsed record
        // again.
        if (static_cast<unsigned char>(c) > ' ' && c != 0x7f && clean.size() < 60) {
            clean += c;
        }
    }
    return clean;
}

// Takes one to 18 decimal digits with no sign or space, and leaves value alone when it fails.
// Eighteen digits always fit in an int64_t.
bool readNumber(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || number > (INT64_MAX - (c - '0')) / 10) {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    value = number;
    return true;
}

// 32 hexadecimal digits from the system's random source.
std::string randomHex() {
    std::random_device source;
    std::string text;
    while (text.size() < 32) {
        char digits[9];
        snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
        text += digits;
    }
    return text;
}

// A machine id as written in a file: its first line, of hexadecimal digits
// and dashes; "" for anything else.
std::string machineIdOf(const std::string& content) {
    std::string id = content.substr(0, content.find_first_of("\r\n"));
    // An id also needs at least one character other than zero and dash, so a blank, zeroed id does
    // not count as one.
    const bool plain = !id.empty() && id.size() <= 64 &&
                       id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos &&
                       id.find_first_not_of("0-") != std::string::npos;
    return plain ? id : "";
}

}  // namespace

// The result is always kLeaseRecordSize bytes: the lines, then spaces, then a final newline.
// Lease_Parse compares a record byte for byte with this output, so any change to the order, the
// names or the padding makes records already written unreadable unless the parser learns the old
// form too.
std::string Lease_Format(const LeaseRecord& record) {
    char text[kLeaseRecordSize + 1];
    int length =
        snprintf(text, sizeof text,
                 "quelmarin lease\nmachine=%s\nhost=%s\nboot=%s\npids=%s\npid=%ld\ntoken=%s\n"
                 "count=%llu\nperiod=%lld\nstarted=%lld\nrenewed=%lld\nstate=%s\n",
                 field(record.machine).c_str(), field(record.host).c_str(),
                 field(record.boot).c_str(), field(record.pids).c_str(), record.pid,
                 field(record.token).c_str(), static_cast<unsigned long long>(record.count),
                 static_cast<long long>(record.periodMs), static_cast<long long>(record.started),
                 static_cast<long long>(record.renewed), record.released ? "released" : "held");
    // snprintf returns the length it wanted, which can exceed the buffer, and a negative number on
    // failure; the copy is held to what was really written.
    std::string padded(text,
                       length > 0 ? std::min(static_cast<size_t>(length), sizeof text - 1) : 0);
    if (padded.size() < kLeaseRecordSize) {
        padded.append(kLeaseRecordSize - 1 - padded.size(), ' ');
        padded += '\n';
    }
    return padded;
}

// A record as an earlier client wrote it: no machine, pid namespace, token,
// count or period, 256 bytes, names of up to 64 characters.
std::string Lease_FormatEarlier(const LeaseRecord& record) {
    constexpr size_t kEarlierSize = 256;
    auto earlierField = [](const std::string& value) {
        std::string clean;
        for (char c : value) {
            if (static_cast<unsigned char>(c) > ' ' && c != 0x7f && clean.size() < 64) {
                clean += c;
            }
        }
        return clean;
    };
    char text[kEarlierSize + 1];
    const int length = snprintf(
        text, sizeof text,
        "quelmarin lease\nhost=%s\nboot=%s\npid=%ld\nstarted=%lld\nrenewed=%lld\nstate=%s\n",
        earlierField(record.host).c_str(), earlierField(record.boot).c_str(), record.pid,
        static_cast<long long>(record.started), static_cast<long long>(record.renewed),
        record.released ? "released" : "held");
    std::string padded(text,
                       length > 0 ? std::min(static_cast<size_t>(length), sizeof text - 1) : 0);
    if (padded.size() < kEarlierSize) {
        // A text of 200 bytes gets 55 spaces and the newline, 256 in all.
        padded.append(kEarlierSize - 1 - padded.size(), ' ');
        padded += '\n';
    }
    return padded;
}

// Reads the lines leniently, skipping unknown keys and bad numbers, and leaves strictness to the
// end, where the record is formatted again and must equal the input. That refuses reordered or
// repeated lines, a cut record and odd spellings: "pid=007" reads as 7, is written back as "pid=7"
// and no longer matches.
std::optional<LeaseRecord> Lease_Parse(std::string_view text) {
    const std::string_view originalText = text;
    constexpr std::string_view kHeader = "quelmarin lease\n";
    if (text.substr(0, kHeader.size()) != kHeader) {
        return std::nullopt;
    }
    LeaseRecord record;
    bool haveRenewed = false;
    bool haveState = false;
    text.remove_prefix(kHeader.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const size_t equals = line.find('=');
        // The padding arrives here as a line of spaces without an equals sign.
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        int64_t number = 0;
        if (key == "machine") {
            record.machine = value;
        } else if (key == "host") {
            record.host = value;
        } else if (key == "boot") {
            record.boot = value;
        } else if (key == "pids") {
            record.pids = value;
        } else if (key == "pid" && readNumber(value, number)) {
            // Where long has 32 bits a larger number changes in this cast, and the comparison at
            // the end then refuses the record.
            record.pid = static_cast<long>(number);
        } else if (key == "token") {
            record.token = value;
        } else if (key == "count" && readNumber(value, number)) {
            record.count = static_cast<uint64_t>(number);
        } else if (key == "period" && readNumber(value, number)) {
            record.periodMs = number;
        } else if (key == "started" && readNumber(value, number)) {
            record.started = number;
        } else if (key == "renewed" && readNumber(value, number)) {
            record.renewed = number;
            haveRenewed = true;
        } else if (key == "state") {
            record.released = value == "released";
            haveState = value == "released" || value == "held";
        }
    }
    if (!haveRenewed || !haveState) {
        return std::nullopt;
    }
    // Only a record as this client or an earlier one writes it, whole:
    // anything else (a record damaged on the disk, foreign text) tells
    // nothing of a holder.
    const bool earlier = record.machine.empty() && record.pids.empty() && record.token.empty() &&
                         record.count == 0 && record.periodMs == 0;
    if (Lease_Format(record) != originalText &&
        !(earlier && Lease_FormatEarlier(record) == originalText)) {
        return std::nullopt;
    }
    return record;
}

// The identity one client writes into its leases. The names pass through field() here so that they
// equal what Lease_Parse returns from a record, which Lease_IsOurs and Lease_Judge rely on. The
// random token tells this client from another that gets the same PID.
LeaseHolder Lease_Holder(const std::string& machine, const LeaseTiming& timing) {
    LeaseHolder holder;
    holder.machine = field(machine);
    holder.host = field(Lease_HostName());
    holder.boot = field(Lease_BootId());
    holder.pids = field(Lease_PidNamespace());
    holder.pid = FILE_ProcessId();
    holder.token = randomHex().substr(0, 16);
    holder.started = static_cast<int64_t>(time(nullptr));
    holder.periodMs = static_cast<int64_t>(timing.renew.count());
    return holder;
}

// The released flag keeps the record's default. A new count or time changes the text, and that
// change is what a LeaseWatch elsewhere takes as a sign of life.
LeaseRecord Lease_Own(const LeaseHolder& holder, uint64_t count, int64_t now) {
    LeaseRecord record;
    record.machine = holder.machine;
    record.host = holder.host;
    record.boot = holder.boot;
    record.pids = holder.pids;
    record.pid = holder.pid;
    record.token = holder.token;
    record.count = count;
    record.periodMs = holder.periodMs;
    record.started = holder.started;
    record.renewed = now;
    return record;
}

// A record without a machine id is never ours, even when this client has none either: two machines
// without an id could otherwise match.
bool Lease_IsOurs(const LeaseRecord& record, const LeaseHolder& holder) {
    return !record.machine.empty() && record.machine == holder.machine &&
           record.pid == holder.pid && record.token == holder.token;
}

// Free means the lease need not keep this client out: there is none, it cannot be parsed, it was
// released, it is ours, or its process here has ended. Watch is no proof of a living holder;
// LeaseWatch settles that over time. The running callback is asked only about PIDs of this machine
// and namespace, since a PID from elsewhere says nothing here.
LeaseVerdict Lease_Judge(const std::optional<std::string>& text, const LeaseHolder& self,
                         const std::function<bool(long pid)>& running) {
    if (!text) {
        return LeaseVerdict::Free;
    }
    const std::optional<LeaseRecord> record = Lease_Parse(*text);
    if (!record) {
        return LeaseVerdict::Free;
    }
    if (record->released || Lease_IsOurs(*record, self)) {
        return LeaseVerdict::Free;
    }
    // A process of this machine and PID namespace (killed, or from before a
    // reboot) that no longer runs. One that still runs (a client of another
    // mount namespace, whose locks do not reach this one, or a PID used
    // again) is watched like any other.
    if (!record->machine.empty() && record->machine == self.machine && record->pids == self.pids &&
        !running(record->pid)) {
        return LeaseVerdict::Free;
    }
    return LeaseVerdict::Watch;
}

// Judges by whether the text changes, not by the times in it, so the clocks of two machines need
// not agree. With a window of 6 seconds, a text first seen at 0 is Undecided at 5 and Gone at 6; a
// different text in between gives Alive and starts the wait again.
LeaseWatch::Outcome LeaseWatch::See(const std::string& text, Clock::time_point now,
                                    std::chrono::milliseconds window) {
    if (!seen_ || *seen_ != text) {
        // Read before seen_ is overwritten: a first sight is no change and must not count as
        // Alive.
        const bool changed = seen_.has_value();
        seen_ = text;
        since_ = now;
        return changed ? Outcome::Alive : Outcome::Undecided;
    }
    return now - since_ >= window ? Outcome::Gone : Outcome::Undecided;
}

// Waits six of the holder's own periods, but never less than timing.life. The period comes from
// the record, so it is capped: 2000 ms asks for 12 seconds, 600000 ms counts as 10 seconds and
// asks for 60. An earlier client's record has period 0 and gets timing.life.
std::chrono::milliseconds LeaseWatch_Window(const std::string& text, const LeaseTiming& timing) {
    constexpr std::chrono::milliseconds kLongestPeriod = std::chrono::seconds(10);
    std::chrono::milliseconds window = timing.life;
    if (const std::optional<LeaseRecord> record = Lease_Parse(text); record) {
        const auto period = std::min(std::chrono::milliseconds(record->periodMs), kLongestPeriod);
        window = std::max(window, 6 * period);
    }
    return window;
}

std::string Lease_Describe(const LeaseRecord& record) {
    const std::string renewed = LOG_FormatLocalTime(record.renewed, "%Y/%m/%d %H:%M:%S");
    return "PID " + std::to_string(record.pid) + " on host " + record.host + ", lease renewed at " +
           renewed + " by its clock";
}

std::string Lease_DescribeText(const std::string& text) {
    const std::optional<LeaseRecord> record = Lease_Parse(text);
    return record ? Lease_Describe(*record) : "a damaged lease";
}

std::string Lease_MachineId(const std::string& keepDirectory) {
    return Lease_MachineId(keepDirectory, Lease_SystemMachineId());
}

// Prefers the system's id, then the one kept in the directory, then makes and keeps a new one. The
// result is empty when there is no usable system id and no directory to keep one in.
std::string Lease_MachineId(const std::string& keepDirectory, const std::string& systemId) {
    std::string id = machineIdOf(systemId);
    if (!id.empty() || keepDirectory.empty()) {
        return id;
    }
    const std::string path = FILE_JoinPath({keepDirectory, kMachineIdFileName});
    std::string kept;
    // Unusable content falls through like a missing file, and a new id is written to the same
    // path.
    if (FILE_ReadWhole(path, kept, 256) == 0 && !(id = machineIdOf(kept)).empty()) {
        return id;
    }
    id = randomHex();
    // An id that could not be kept is not used: the next start would make another and not know
    // this one's leases as its own machine's.
    return FILE_WriteWhole(path, id + "\n") == 0 ? id : "";
}
