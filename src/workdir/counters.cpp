/*
 * Keeps running counts in memory and exchanges them with a tab-separated text file. format writes
 * the values and COUNTERS_Read parses them back, both driven by kFields, so a figure's name is
 * spelled in one place. Load fills values_ from the file, replacing whatever was counted before
 * it. The event methods then alter values_ and step changes_ through changed(), and Save writes
 * the whole text again only when changes_ differs from saved_.
 */
#include "workdir/counters.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "file/durable.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "workdir/workdir.h"

namespace {

constexpr const char* kGiven = "given";

// The figures, by their names in the file.
struct Field {
    const char* name;
    int64_t CounterValues::*value;
};
// A new plain figure needs only its member and a row here to be both written and read. Renaming an
// entry makes the line in existing files unknown, so that figure starts again from 0.
constexpr Field kFields[] = {
    {"requests_accepted", &CounterValues::accepted},
    {"requests_refused", &CounterValues::refused},
    {"requests_timed_out", &CounterValues::timedOut},
    {"requests_own_number", &CounterValues::ownNumber},
    {"requests_error", &CounterValues::errors},
    {"own_numbers_given", &CounterValues::ownNumbersGiven},
    {"forwarded", &CounterValues::forwarded},
    {"forward_accepted", &CounterValues::forwardAccepted},
    {"forward_refused", &CounterValues::forwardRefused},
    {"gateway_last_contact", &CounterValues::lastGatewayContact},
};

// A whole non-negative decimal number, or -1.
int64_t readNumber(std::string_view text) {
    // Eighteen digits always fit in an int64_t, so strtoll cannot overflow. The digit test also
    // refuses signs and spaces: "-3" and "7x" both give -1.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
        return -1;
    }
    // The copy gives strtoll the terminating null that a string_view does not promise.
    return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

// Gives at least one piece, even for an empty line, so callers may read the first without a check.
// Empty pieces are kept: "a<TAB>" gives "a" and "". The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t tab = line.find('\t');
        pieces.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return pieces;
        }
        line.remove_prefix(tab + 1);
    }
}

// A name of the client's own: no tab or line end to break the file.
bool plainText(std::string_view text) {
    return text.find_first_of("\t\r\n") == std::string_view::npos;
}

std::string format(const CounterValues& values) {
    std::string text;
    auto line = [&text](std::string_view name, const std::string& value) {
        text.append(name).append("\t").append(value).append(kLineEnd);
    };
    // A name that would break the line format is left out, and the figures are still saved.
    if (!values.client.empty() && plainText(values.client)) {
        line("client", values.client);
    }
    for (const Field& field : kFields) {
        line(field.name, std::to_string(values.*field.value));
    }
    // The unknown state, -1, is not written, since readNumber takes no sign; without the line,
    // reading leaves the default -1.
    if (values.gatewayReachable >= 0) {
        line("gateway_reachable", std::to_string(values.gatewayReachable));
    }
    for (const auto& [number, when] : values.given) {
        line(kGiven, number + "\t" + std::to_string(when));
    }
    return text;
}

}  // namespace

std::string COUNTERS_Path(const std::string& workDir) {
    return FILE_JoinPath({workDir, kCountersFileName});
}

CounterValues COUNTERS_Read(const std::string& workDir) {
    CounterValues values;
    std::vector<std::string> lines;
    if (!FILE_ReadLines(COUNTERS_Path(workDir), lines)) {
        // Tells a file that is there but cannot be read from one that does not exist, which is an
        // ordinary fresh start.
        values.unreadable = FILE_PathTaken(COUNTERS_Path(workDir));
        return values;
    }
    for (const std::string& line : lines) {
        const std::vector<std::string_view> pieces = splitTabs(line);
        if (pieces[0] == kGiven) {
            // Both a wrong number of pieces and an unreadable time end as -1, so one test below
            // covers them. "given<TAB>G20260000009" has two pieces and counts as damaged.
            const int64_t when = pieces.size() == 3 ? readNumber(pieces[2]) : -1;
            if (when >= 0 && !pieces[1].empty() && plainText(pieces[1])) {
                values.given[std::string(pieces[1])] = when;
            } else {
                ++values.damagedLines;
            }
            continue;
        }
        if (pieces[0] == "client") {
            if (pieces.size() == 2) {
                values.client = std::string(pieces[1]);
            }
            continue;
        }
        const bool reachability = pieces[0] == "gateway_reachable";
        // Stays null when no row matches, which separates an unknown name, skipped without being
        // counted, from a known name with a bad value, counted as damaged.
        int64_t CounterValues::*figure = nullptr;
        for (const Field& field : kFields) {
            if (pieces[0] == field.name) {
                figure = field.value;
            }
        }
        if (!reachability && figure == nullptr) {
            continue;  // a figure of a later version, or no figure at all
        }
        const int64_t number = pieces.size() == 2 ? readNumber(pieces[1]) : -1;
        if (number < 0) {
            ++values.damagedLines;
        } else if (reachability) {
            values.gatewayReachable = number != 0 ? 1 : 0;
        } else {
            // If a name occurs twice, the last readable line wins.
            values.*figure = number;
        }
    }
    return values;
}

void ClientCounters::Load(const std::string& workDir, const std::string& client) {
    workDir_ = workDir;
    values_ = COUNTERS_Read(workDir);
    // Saved with the first count: a client that does nothing writes nothing.
    values_.client = client;
}

// Counts the outcome only. An own number handed out is recorded separately by NumberGiven.
void ClientCounters::CountRequest(RequestOutcome outcome) {
    switch (outcome) {
        case RequestOutcome::Accepted:
            ++values_.accepted;
            break;
        case RequestOutcome::Refused:
            ++values_.refused;
            break;
        case RequestOutcome::TimedOut:
            ++values_.timedOut;
            break;
        case RequestOutcome::OwnNumber:
            ++values_.ownNumber;
            break;
        case RequestOutcome::Error:
            ++values_.errors;
            break;
    }
    changed();
}

void ClientCounters::NumberGiven(const std::string& number, int64_t when) {
    ++values_.ownNumbersGiven;
    values_.given[number] = when;
    changed();
}

void ClientCounters::NumberQueuedBy(const std::string& number, int64_t when) {
    // emplace leaves an existing entry alone, so a time already kept is not replaced by this later
    // bound, and a repeated call makes nothing to save.
    if (values_.given.emplace(number, when).second) {
        changed();
    }
}

void ClientCounters::Forwarded() {
    ++values_.forwarded;
    changed();
}

void ClientCounters::ForwardAnswered(const std::string& number, bool accepted, int64_t when) {
    if (accepted) {
        ++values_.forwardAccepted;
        // Only an accepted number leaves the map; a refused one keeps its original time, so its
        // age goes on growing.
        values_.given.erase(number);
    } else {
        ++values_.forwardRefused;
    }
    // A refusal is an answer too, so contact and reachability are updated either way.
    values_.lastGatewayContact = when;
    values_.gatewayReachable = 1;
    changed();
}

void ClientCounters::GatewayAnswered(int64_t when) {
    values_.lastGatewayContact = when;
    values_.gatewayReachable = 1;
    changed();
}

void ClientCounters::GatewayReached() {
    // Acts only on a change of state, so repeated keep-alives do not cause saves. The time of last
    // contact stays as it was, because nothing was answered.
    if (values_.gatewayReachable != 1) {
        values_.gatewayReachable = 1;
        changed();
    }
}

void ClientCounters::GatewayFailed() {
    if (values_.gatewayReachable != 0) {
        values_.gatewayReachable = 0;
        changed();
    }
}

void ClientCounters::QueueDrained() {
    if (!values_.given.empty()) {
        values_.given.clear();
        changed();
    }
}

int ClientCounters::Save() {
    // Without a working directory there is no place to write, so counts made before Load stay in
    // memory and 0 is returned.
    if (workDir_.empty() || !Unsaved()) {
        return 0;
    }
    if (FILE_WriteWhole(COUNTERS_Path(workDir_), format(values_)) != 0) {
        return -1;
    }
    // Reached only after a successful write; after a failure Unsaved() stays true and the next
    // Save tries again.
    saved_ = changes_;
    return 0;
}
