// The figures the monitoring sees, gathered from the status report and the
// files beside it: counts from "quelmarin.contadores", the queue's numbers
// and when each was given, the refusals of queued records.
#include "driver/status_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "driver/commands.h"
#include "driver/installation.h"
#include "file/durable.h"
#include "file/file.h"
#include "log/console.h"
#include "log/local_time.h"
#include "workdir/queue.h"

namespace {

// tm_year counts from 1900, so 126 becomes 2026. The year is the local one, which can differ from
// the UTC year around New Year.
int localYear(int64_t seconds) {
    struct tm local {};
    LOG_LocalTime(seconds, local);
    return local.tm_year + 1900;
}

// A time later than `now`, as after a clock change, gives age 0 instead of a negative one.
int64_t ageAt(int64_t now, int64_t since) {
    return std::max<int64_t>(0, now - since);
}

// When the oldest queued record's number was given: the time the counts
// keep for it, else (given by an older client, or its time lost) bounded by
// the queue file's last change; and by its first refusal in any case (every
// bound falls after the number was given: the earliest is the nearest).
int64_t oldestQueued(const std::vector<std::string>& numbers, const CounterValues& counters,
                     const std::vector<QueueRefusal>& refusals, int64_t queueModified) {
    // 0 stands for "no time found yet", and times of 0 or below are ignored, so a missing time
    // cannot pass for the oldest.
    int64_t oldest = 0;
    auto take = [&oldest](int64_t when) {
        if (when > 0 && (oldest == 0 || when < oldest)) {
            oldest = when;
        }
    };
    for (const std::string& number : numbers) {
        if (auto known = counters.given.find(number); known != counters.given.end()) {
            take(known->second);
        } else {
            // With a queue file changed 600 s before now and a first refusal 86400 s before, the
            // refusal's smaller timestamp wins and the age becomes 86400.
            take(queueModified);
        }
        for (const QueueRefusal& refusal : refusals) {
            if (refusal.number == number) {
                take(static_cast<int64_t>(refusal.first));
            }
        }
    }
    return oldest;
}

}  // namespace

// Running totals are copied from `counters` and the present state from `status`. Only the queue's
// files are read again here, through `workDir`, because the status carries no time at which each
// number was given.
ClientMetrics Quelmarin_MetricsOf(const WorkDirStatus& status, const CounterValues& counters,
                                  const std::string& workDir, int64_t now,
                                  const std::string& instance, const std::string& client) {
    ClientMetrics m;
    m.instance = instance;
    m.client = client;
    m.version = QUELMARIN_VERSION;
    m.up = status.lock.held;
    m.requestsWaiting = static_cast<int64_t>(status.waitingRequests);
    // Without waiting requests `oldestWaiting` stays 0, and subtracting it would report the whole
    // of `now` as an age.
    m.oldestWaitingAge = status.waitingRequests > 0 ? ageAt(now, status.oldestWaiting) : 0;

    m.accepted = counters.accepted;
    m.refused = counters.refused;
    m.timedOut = counters.timedOut;
    m.ownNumber = counters.ownNumber;
    m.errors = counters.errors;
    m.ownNumbersGiven = counters.ownNumbersGiven;
    m.forwarded = counters.forwarded;
    m.forwardAccepted = counters.forwardAccepted;
    m.forwardRefused = counters.forwardRefused;
    m.lastGatewayContact = counters.lastGatewayContact;
    m.gatewayReachable = counters.gatewayReachable;

    m.queued = static_cast<int64_t>(status.queueRecords);
    std::vector<std::string> numbers;
    std::vector<QueueRefusal> refusals;
    // A directory that could not be read, or an empty queue, leaves both the oldest age and the
    // repeated refusals at their defaults.
    if (status.readable && status.queueRecords > 0) {
        std::vector<std::string> lines;
        QUEUE_ReadLines(workDir, lines);
        for (const std::string& line : lines) {
            // Lines without a number are left out, so `numbers` can be shorter than `m.queued`,
            // which comes from the status.
            if (std::string number = QUEUE_RecordNumber(line); !number.empty()) {
                numbers.push_back(std::move(number));
            }
        }
        refusals = QUEUE_ReadRefusals(workDir);
        // The refusals file can still name records that have left the queue. Only those whose
        // number is queued now count, so a record refused nine times but already gone adds
        // nothing.
        const std::set<std::string> queued(numbers.begin(), numbers.end());
        for (const QueueRefusal& refusal : refusals) {
            if (queued.count(refusal.number) != 0 &&
                QUEUE_RefusalNeedsAPerson(refusal, static_cast<long long>(now))) {
                ++m.refusedRepeatedly;
            }
        }
        const int64_t oldest = oldestQueued(numbers, counters, refusals, status.queueModified);
        // An `oldest` of 0 means no usable time was found for any number; it must not be turned
        // into an age.
        m.queueOldestAge = oldest != 0 ? ageAt(now, oldest) : 0;
    }
    m.neverSendable = static_cast<int64_t>(status.invalidRecords);
    m.heldResponses = static_cast<int64_t>(status.pending.size());
    // The marker of the request interrupted last and the list of those kept are separate: two kept
    // entries plus a marker make 3.
    m.interrupted =
        static_cast<int64_t>(status.interruptedKept.size()) + (status.interrupted ? 1 : 0);
    m.setAside = static_cast<int64_t>(status.setAside.size());
    // The last number belongs to the year stored beside it. With "2025" stored and `now` in 2026
    // it is not reported, since it says nothing about this year's numbering.
    if (!status.year.empty() && std::atoi(status.year.c_str()) == localYear(now)) {
        m.lastOwnNumber = std::atoll(status.lastNumber.c_str());
    }

    // Entry i is labelled by kNeedsAPersonReasons[i], so a new reason goes at the same position in
    // both lists, with "other" kept last.
    const bool needs[] = {
        status.clientDown,
        !status.readable || !status.inputReadable,
        status.queueStale,
        m.refusedRepeatedly > 0,
        status.invalidRecords > 0,
        m.interrupted > 0,
        !status.pending.empty(),
        !status.setAside.empty(),
        !status.unreadableRequests.empty(),
        !status.answeredNotDeleted.empty(),
    };
    bool named = false;
    for (size_t i = 0; i < std::size(needs); ++i) {
        // Reasons that do not apply are added too, as false, so the set of labels is the same for
        // every client.
        m.needsAPerson.emplace_back(kNeedsAPersonReasons[i], needs[i]);
        named = named || needs[i];
    }
    // Raised only when the status has something to say and none of the flags above is set; an
    // extra sentence beside a named reason does not raise it.
    m.needsAPerson.emplace_back("other", !status.attention.empty() && !named);
    return m;
}

std::string Quelmarin_MetricsInstance(const std::string& workDir) {
    return FILE_DisplayPath(workDir);
}

int Quelmarin_WriteMetricsFile(const std::string& path, const std::string& text) {
    return FILE_WriteWhole(path, text);
}

int Quelmarin_InstallationMetrics(const Settings& settings, const std::string& root, int64_t now,
                                  std::vector<ClientMetrics>& clients) {
    const Installation installation = Quelmarin_FindInstallation(root);
    // -1 tells the caller to fall back to a single working directory. A named instance does not
    // fall back: if the loop finds no match, it ends in the error below.
    if (!installation.present && settings.StatusInstance.empty()) {
        return -1;
    }
    // The exit codes grow with urgency (0, 1, 2), so the maximum is the worst.
    int worst = kStatusAllWell;
    bool found = false;
    for (const InstalledInstance& instance : installation.instances) {
        if (!settings.StatusInstance.empty() && instance.name != settings.StatusInstance) {
            continue;
        }
        found = true;
        Settings one = settings;
        one.WorkingDirectory = root + instance.workDir;
        // An empty input directory must stay empty, meaning "not given"; prefixed, it would become
        // `root` itself.
        one.RootPathIn = instance.inputDir.empty() ? "" : root + instance.inputDir;
        const WorkDirStatus status =
            Quelmarin_ReadServingStatus(one, now, instance.unit, instance.enabled);
        worst = std::max(worst, Quelmarin_StatusExitCode(status));
        const CounterValues counters = COUNTERS_Read(one.WorkingDirectory);
        std::string client =
            Quelmarin_SettingsValue(root + instance.settingsFile, "QUELMARIN_NAME");
        if (client.empty()) {
            client = counters.client;
        }
        clients.push_back(Quelmarin_MetricsOf(status, counters, one.WorkingDirectory, now,
                                              instance.name, client));
    }
    // Without this check an unknown instance name would leave `worst` at 0 and look as if all were
    // well.
    if (!settings.StatusInstance.empty() && !found) {
        LOG_ConsolePrintf(stderr,
                          "quelmarin: no instance %s: it has no gateway in its settings and is "
                          "not enabled\n",
                          settings.StatusInstance.c_str());
        return kStatusUnreadable;
    }
    return worst;
}

int Quelmarin_MetricsStatus(const Settings& settings, int64_t now) {
    std::vector<ClientMetrics> clients;
    int code = -1;
    if (settings.WorkDir.empty()) {
        code = Quelmarin_InstallationMetrics(settings, "", now, clients);
    }
    // Reached with a working directory given, or when no installation was found; `clients` is
    // still empty in both cases.
    if (code == -1) {
        const std::string client = settings.Name;
        if (!Quelmarin_EnterWorkDir(settings)) {
            // `readable` is false by default, which raises "unreadable". The figures are still
            // written, so the monitoring sees the failure and not just the exit status.
            WorkDirStatus unreadable;
            unreadable.workDir = settings.WorkDir;
            unreadable.now = now;
            unreadable.attention.push_back("the working directory cannot be entered");
            clients.push_back(Quelmarin_MetricsOf(unreadable, CounterValues(), settings.WorkDir,
                                                  now, settings.WorkDir, client));
            code = kStatusUnreadable;
        } else {
            // "." is the working directory only because Quelmarin_EnterWorkDir has succeeded just
            // before.
            const InstalledInstance instance = Quelmarin_InstanceOfWorkDir("", ".");
            const WorkDirStatus status =
                Quelmarin_ReadServingStatus(settings, now, instance.unit, instance.enabled);
            const CounterValues counters = COUNTERS_Read(settings.WorkingDirectory);
            clients.push_back(Quelmarin_MetricsOf(
                status, counters, settings.WorkingDirectory, now,
                instance.unit.empty() ? Quelmarin_MetricsInstance(settings.WorkingDirectory)
                                      : instance.name,
                client.empty() ? counters.client : client));
            code = Quelmarin_StatusExitCode(status);
        }
    }
    const std::string text = METRICS_Format(clients);
    if (settings.MetricsFile.empty()) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return code;
    }
    if (Quelmarin_WriteMetricsFile(settings.MetricsFile, text) != 0) {
        LOG_ConsolePrintf(stderr, "quelmarin: --metrics-file %s: %s\n",
                          settings.MetricsFile.c_str(), strerror(errno));
        // Replaces the status's own code, even when that was 0.
        return -1;
    }
    return code;
}
