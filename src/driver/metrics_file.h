// The running client's figures for the monitoring: its counts
// (workdir/counters.h), saved cheaply, and its metrics file (--metrics-file).
//
// The metrics file is rewritten whole (temporary file, rename), so a
// textfile collector reading it at any moment reads a whole file: after a
// change of state (a request answered, a record forwarded, a response held
// or delivered), at most every kMetricsLeastInterval, and every
// kMetricsRefresh in any case, so that its ages move and its time shows the
// client alive. At a clean stop the file is written a last time with the
// client down. The counts are saved before each metrics file, so the file
// never shows more than a restart takes up; without a metrics file they are
// saved at most every kCountersSaveEvery, and at the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct Client;

inline constexpr std::chrono::seconds kMetricsLeastInterval{2};
inline constexpr std::chrono::seconds kMetricsRefresh{15};

struct MetricsFileState {
    std::string instance;  // the instance label
    bool written = false;  // the file was written once at least
    std::chrono::steady_clock::time_point lastWrite{};
    std::chrono::steady_clock::time_point lastSave{};
    // What was true when the file was last written: a change rewrites it.
    struct Seen {
        uint64_t counts = 0;
        bool heldBack = false;
        uint64_t kept = 0;
        bool operator==(const Seen&) const = default;
    } seen;
    bool writeFailing = false;  // logged once until a write succeeds; tried again
                                // after kMetricsLeastInterval
    bool saveFailing = false;
    // What the file was last written with: found otherwise at the next
    // write, another program writes it too (a second client given the same
    // --metrics-file, or --status), and the collector shows one or the
    // other. Logged once.
    std::string lastText;
    bool otherWriterLogged = false;
};

// At start-up, before any request: takes up the counts saved in the working
// directory and names the instance.
void Quelmarin_StartMetrics(Client& client);
// After each pass of the loop: saves the counts and rewrites the metrics
// file when due, and asks the next wait to end in time for the next.
void Quelmarin_MetricsStep(Client& client);
// At shutdown: the counts saved, the metrics file written with the client
// down.
void Quelmarin_StopMetrics(Client& client);
