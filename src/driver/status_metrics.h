// The client's metrics (metrics/client_metrics.h) gathered from what
// --status reads: "quelmarin --status --format prometheus", on one working
// directory or on every installed instance, and the running client's
// --metrics-file. The status reader gathers the facts; the metrics module
// only names and formats them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "driver/status.h"
#include "metrics/client_metrics.h"
#include "workdir/counters.h"

// The reasons a client needs a person, as the "reason" label names them.
// "other" stands for any the status gives that none of the rest names.
inline constexpr const char* kNeedsAPersonReasons[] = {
    "client_down",         "unreadable",           "queue_stale", "record_refused",
    "never_sendable",      "interrupted",          "held",        "set_aside",
    "unreadable_requests", "answered_not_deleted", "other",
};

// The figures of the client whose status is `status` (its working directory
// `workDir`, its counts `counters`) at `now`, labelled `instance` and
// `client`. "up" is whether a client holds the directory.
ClientMetrics Quelmarin_MetricsOf(const WorkDirStatus& status, const CounterValues& counters,
                                  const std::string& workDir, int64_t now,
                                  const std::string& instance, const std::string& client);

// The instance label of a working directory that is no installed
// instance's: the directory as shown.
std::string Quelmarin_MetricsInstance(const std::string& workDir);

// Writes `text` over `path` whole: a reader sees the old file or the new.
// 0, or -1 with errno set.
int Quelmarin_WriteMetricsFile(const std::string& path, const std::string& text);

// --status without --workdir on an installed system (below `root`): the
// figures of every reported instance (or settings.StatusInstance alone)
// into `clients`; the exit status, the worst of the instances', or -1 when
// there is no installation.
int Quelmarin_InstallationMetrics(const Settings& settings, const std::string& root, int64_t now,
                                  std::vector<ClientMetrics>& clients);

// --status --format prometheus: the metrics on standard output or into
// --metrics-file. The exit status is --status's; -1 when the metrics file
// cannot be written.
int Quelmarin_MetricsStatus(const Settings& settings, int64_t now);
