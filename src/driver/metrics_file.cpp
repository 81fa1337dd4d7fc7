#include "driver/metrics_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "driver/client.h"
#include "driver/installation.h"
#include "driver/status_metrics.h"
#include "file/error_text.h"
#include "file/whole_file.h"
#include "log/log.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

// More than any one client's metrics: a file this large is another's.
constexpr size_t kMetricsFileReadLimit = 1 << 20;

int64_t calendarNow() {
    return static_cast<int64_t>(time(nullptr));
}

MetricsFileState::Seen seenNow(const Client& client) {
    return {client.counters.Changes(), client.loop.HeldBack, client.pendingResponses.Kept()};
}

void saveCounts(Client& client) {
    MetricsFileState& state = client.metrics;
    state.lastSave = std::chrono::steady_clock::now();
    if (client.counters.Save() != 0) {
        if (!state.saveFailing) {
            LOG_Write(LOG_ERROR, "Quelmarin_Process grabando archivo [%s]: %s", kCountersFileName,
                      FILE_ErrorText(errno));
        }
        state.saveFailing = true;
        return;
    }
    state.saveFailing = false;
}

void writeFile(Client& client, bool up) {
    MetricsFileState& state = client.metrics;
    const Settings& settings = client.settings;
    saveCounts(client);
    state.lastWrite = std::chrono::steady_clock::now();
    state.written = true;
    const MetricsFileState::Seen seen = seenNow(client);
    const int64_t now = calendarNow();
    const WorkDirStatus status = Quelmarin_ReadServingStatus(settings, now, "", false);
    ClientMetrics metrics =
        Quelmarin_MetricsOf(status, client.counters.Values(), settings.WorkingDirectory, now,
                            state.instance, settings.Name);
    // The client knows it runs, lock or no lock (--no-lock).
    metrics.up = up;
    if (!state.lastText.empty() && !state.otherWriterLogged) {
        std::string found;
        const int read = FILE_ReadWhole(settings.MetricsFile, found, kMetricsFileReadLimit);
        if ((read == 0 && found != state.lastText) || (read != 0 && errno == EFBIG)) {
            LOG_Write(LOG_WARNING,
                      "Quelmarin_Process archivo de metricas [%s] grabado tambien por otro "
                      "programa (otro cliente con el mismo --metrics-file, o --status): el "
                      "colector mostrara uno u otro",
                      settings.MetricsFile.c_str());
            state.otherWriterLogged = true;
        }
    }
    std::string text = METRICS_Format({metrics});
    if (Quelmarin_WriteMetricsFile(settings.MetricsFile, text) != 0) {
        if (!state.writeFailing) {
            LOG_Write(LOG_ERROR, "Quelmarin_Process grabando archivo de metricas [%s]: %s",
                      settings.MetricsFile.c_str(), FILE_ErrorText(errno));
        }
        state.writeFailing = true;
        return;
    }
    if (state.writeFailing) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process archivo de metricas [%s] grabado de nuevo",
                  settings.MetricsFile.c_str());
    }
    state.writeFailing = false;
    state.seen = seen;
    state.lastText = std::move(text);
}

}  // namespace

void Quelmarin_StartMetrics(Client& client) {
    const Settings& settings = client.settings;
    client.counters.Load(settings.WorkingDirectory, settings.Name);
    // The monitoring reads counts that fell as a counter reset: the log
    // says why they fell.
    const CounterValues& loaded = client.counters.Values();
    if (loaded.unreadable) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Init archivo [%s] ilegible: los contadores de las metricas empiezan "
                  "de cero",
                  COUNTERS_Path(settings.WorkingDirectory).c_str());
    } else if (loaded.damagedLines > 0) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Init archivo [%s] da\xf1"
                  "ado: %zu lineas ilegibles; esos contadores de las metricas empiezan de cero",
                  COUNTERS_Path(settings.WorkingDirectory).c_str(), loaded.damagedLines);
    }
    // Own numbers queued without their time kept (by a version without
    // these counts, before an upgrade, or lost with a crash) were given no
    // later than the queue's last change as this run finds it: a bound the
    // records this run appends do not move, so their age grows as theirs.
    struct stat queue {};
    std::vector<std::string> lines;
    if (stat(QUEUE_Path(settings.WorkingDirectory).c_str(), &queue) == 0 &&
        QUEUE_ReadLines(settings.WorkingDirectory, lines)) {
        for (const std::string& line : lines) {
            if (const std::string number = QUEUE_RecordNumber(line); !number.empty()) {
                client.counters.NumberQueuedBy(number, static_cast<int64_t>(queue.st_mtime));
            }
        }
    }
    const InstalledInstance instance = Quelmarin_InstanceOfWorkDir("", settings.WorkingDirectory);
    client.metrics.instance = instance.unit.empty()
                                  ? Quelmarin_MetricsInstance(settings.WorkingDirectory)
                                  : instance.name;
}

void Quelmarin_MetricsStep(Client& client) {
    MetricsFileState& state = client.metrics;
    const auto now = std::chrono::steady_clock::now();
    // No own number waits once the queue is gone.
    if (!client.counters.Values().given.empty() &&
        !QUEUE_Exists(client.settings.WorkingDirectory)) {
        client.counters.QueueDrained();
    }
    if (!client.settings.MetricsFile.empty()) {
        // A write that failed (a reader holding the file on Windows) is
        // tried again as a change would be.
        const bool changed = !(seenNow(client) == state.seen) || state.writeFailing;
        if (!state.written || now - state.lastWrite >= kMetricsRefresh ||
            (changed && now - state.lastWrite >= kMetricsLeastInterval)) {
            writeFile(client, true);
        } else if (changed) {
            client.loop.WakeNoLaterThan(state.lastWrite + kMetricsLeastInterval);
        }
        client.loop.WakeNoLaterThan(state.lastWrite + kMetricsRefresh);
        return;
    }
    if (!client.counters.Unsaved()) {
        return;
    }
    if (now - state.lastSave >= kCountersSaveEvery) {
        saveCounts(client);
    } else {
        client.loop.WakeNoLaterThan(state.lastSave + kCountersSaveEvery);
    }
}

void Quelmarin_StopMetrics(Client& client) {
    if (!client.settings.MetricsFile.empty()) {
        writeFile(client, false);
    } else {
        saveCounts(client);
    }
}
