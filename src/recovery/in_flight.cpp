#include "recovery/in_flight.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "file/file.h"
#include "file/unique_files.h"
#include "log/log.h"
#include "workdir/workdir.h"

namespace {

constexpr std::string_view kMagic = "QMENPROCESO 1 ";

uint64_t checksum(std::string_view name, std::string_view backupPath, std::string_view content) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::string_view part : {name, backupPath, content}) {
        for (unsigned char byte : part) {
            hash = (hash ^ byte) * 0x100000001b3ULL;
        }
        hash = (hash ^ 0xff) * 0x100000001b3ULL;  // parts apart
    }
    return hash;
}

// Reads a decimal number followed by `end` at `at`.
bool number(std::string_view bytes, size_t& at, char end, uint64_t& value) {
    value = 0;
    size_t digits = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && digits < 19) {
        value = value * 10 + static_cast<uint64_t>(bytes[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || at >= bytes.size() || bytes[at] != end) {
        return false;
    }
    ++at;
    return true;
}

}  // namespace

std::string Quelmarin_InFlightRecord(std::string_view name, std::string_view backupPath,
                                     std::string_view content) {
    char header[128];
    snprintf(header, sizeof header, "%.*s%zu %zu %zu %016" PRIx64 "\n",
             static_cast<int>(kMagic.size()), kMagic.data(), name.size(), backupPath.size(),
             content.size(), checksum(name, backupPath, content));
    std::string record(header);
    record.reserve(record.size() + name.size() + backupPath.size() + content.size() + 1);
    record.append(name).append(backupPath).append(content).append(1, '\n');
    return record;
}

std::optional<InFlightRequest> Quelmarin_ParseInFlight(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    InFlightRequest request;
    // A record whose very first bytes were cut short is still a record.
    const size_t prefix = std::min(bytes.size(), kMagic.size());
    if (bytes.substr(0, prefix) != kMagic.substr(0, prefix)) {
        // The earlier kind: the name and the backup path, one per line; lines
        // end in "\n", or in "\r\n" where written on Windows.
        auto line = [&bytes](size_t& at) {
            size_t end = bytes.find('\n', at);
            std::string_view text =
                bytes.substr(at, end == std::string_view::npos ? end : end - at);
            at = end == std::string_view::npos ? bytes.size() : end + 1;
            if (!text.empty() && text.back() == '\r') {
                text.remove_suffix(1);
            }
            return std::string(text);
        };
        size_t at = 0;
        request.name = line(at);
        request.backupPath = line(at);
        return request;
    }
    size_t at = kMagic.size();
    uint64_t nameSize = 0;
    uint64_t backupSize = 0;
    uint64_t contentSize = 0;
    if (!number(bytes, at, ' ', nameSize) || !number(bytes, at, ' ', backupSize) ||
        !number(bytes, at, ' ', contentSize) || bytes.size() - at < 17 || bytes[at + 16] != '\n') {
        return std::nullopt;
    }
    const std::string hex(bytes.substr(at, 16));
    at += 17;
    const uint64_t total = nameSize + backupSize + contentSize;
    if (nameSize > bytes.size() || backupSize > bytes.size() || contentSize > bytes.size() ||
        bytes.size() - at < total + 1 || bytes[at + total] != '\n') {
        return std::nullopt;
    }
    request.name.assign(bytes.substr(at, nameSize));
    request.backupPath.assign(bytes.substr(at + nameSize, backupSize));
    request.content.assign(bytes.substr(at + nameSize + backupSize, contentSize));
    char expected[17];
    snprintf(expected, sizeof expected, "%016" PRIx64,
             checksum(request.name, request.backupPath, request.content));
    if (hex != expected) {
        return std::nullopt;
    }
    request.hasContent = true;
    return request;
}

bool InFlightJournal::Begin(const std::string& workingDirectory, std::string_view name,
                            std::string_view backupPath, std::string_view content) {
    if (!file_.IsOpen() &&
        file_.Open(FILE_JoinPath({workingDirectory, kInProgressMarkerName})) != 0) {
        return false;
    }
    // One record at a time: a record kept for a lost response is replaced.
    if (recordLeft_ && file_.Clear() != 0) {
        int saved = errno;
        file_.Close();
        errno = saved;
        return false;
    }
    recordLeft_ = false;
    if (file_.AppendDurable(Quelmarin_InFlightRecord(name, backupPath, content)) != 0) {
        // Opened afresh (emptied) for the next request.
        int saved = errno;
        file_.Close();
        errno = saved;
        return false;
    }
    return true;
}

void InFlightJournal::End() {
    if (file_.IsOpen() && file_.Clear() != 0) {
        // Emptied by the next opening; until then the record stays, and a
        // start-up in between reports the request as interrupted rather than
        // losing one.
        file_.Close();
    }
}
