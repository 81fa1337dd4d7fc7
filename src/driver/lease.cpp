// Lease records: their text, and whether one keeps this machine out.
#include "driver/lease.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Host names and boot ids are written on one line each: anything that could
// break the record's lines or its fixed length is left out.
std::string field(const std::string& value) {
    std::string clean;
    for (char c : value) {
        if (static_cast<unsigned char>(c) > ' ' && c != 0x7f && clean.size() < 64) {
            clean += c;
        }
    }
    return clean;
}

bool readNumber(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    value = number;
    return true;
}

}  // namespace

std::string Lease_Format(const LeaseRecord& record) {
    char text[kLeaseRecordSize + 1];
    int length =
        snprintf(text, sizeof text,
                 "quelmarin lease\nhost=%s\nboot=%s\npid=%ld\nstarted=%lld\n"
                 "renewed=%lld\nstate=%s\n",
                 field(record.host).c_str(), field(record.boot).c_str(), record.pid,
                 static_cast<long long>(record.started), static_cast<long long>(record.renewed),
                 record.released ? "released" : "held");
    std::string padded(text, length > 0 ? static_cast<size_t>(length) : 0);
    if (padded.size() < kLeaseRecordSize) {
        padded.append(kLeaseRecordSize - 1 - padded.size(), ' ');
        padded += '\n';
    }
    return padded;
}

std::optional<LeaseRecord> Lease_Parse(std::string_view text) {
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
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        int64_t number = 0;
        if (key == "host") {
            record.host = value;
        } else if (key == "boot") {
            record.boot = value;
        } else if (key == "pid" && readNumber(value, number)) {
            record.pid = static_cast<long>(number);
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
    return record;
}

LeaseRecord Lease_Own(long pid, int64_t started, int64_t now) {
    LeaseRecord record;
    record.host = field(Lease_HostName());
    record.boot = field(Lease_BootId());
    record.pid = pid;
    record.started = started;
    record.renewed = now;
    return record;
}

bool Lease_HeldElsewhere(const LeaseRecord& record, int64_t now) {
    if (record.released) {
        return false;
    }
    // The same machine: its OS lock says whether the holder still runs.
    if (record.host == field(Lease_HostName())) {
        if (record.boot == field(Lease_BootId())) {
            return false;
        }
        // This host before its last boot (a client restarted right after a
        // reboot must not wait for its own old lease), unless renewed since:
        // then another machine goes by the same name.
        if (record.renewed < Lease_BootTime()) {
            return false;
        }
    }
    // A renewal time ahead of this clock counts as fresh: the machines'
    // clocks differ, and the holder is more likely alive than not.
    return record.renewed + kLeaseLifeSeconds >= now;
}

std::string Lease_Describe(const LeaseRecord& record, int64_t now) {
    const long long age = static_cast<long long>(now - record.renewed);
    return "PID " + std::to_string(record.pid) + " on host " + record.host + ", lease renewed " +
           std::to_string(age < 0 ? 0 : age) + " s ago";
}
