// The crash explorer's random walk (crash/random_walk.h): a few short
// histories in the test suite; `make crash SEED=... STEPS=...` walks longer
// ones (HISTORIES=n: n seeds from SEED on).
#include "crash/random_walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "crash/explorer.h"

namespace crash {
namespace {

void Print(const WalkFigures& figures, long long seconds) {
    printf(
        "random walk: %d histories, %d runs, %d kills, %d power cuts, %d requests, %d disk "
        "faults, %d resubmissions, %d broken; %lld s\n",
        figures.histories, figures.runs, figures.kills, figures.powerCuts, figures.requests,
        figures.diskFaults, figures.resubmissions, figures.broken, seconds);
}

std::string Failures(const WalkFigures& figures) {
    std::string text;
    for (const std::string& failure : figures.failures)
        text += failure;
    return text;
}

// The seeds are fixed, so each run of the suite draws the same three histories of six steps.
TEST(CrashWalk, ShortHistoriesKeepThePromises) {
    if (auto reason = CannotRun("approve"))
        GTEST_SKIP() << *reason;
    WalkFigures figures;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t seed : {1, 2, 3})
        figures.Add(WalkOnce(seed, 6, false));
    Print(figures,
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count());
    // Without this, a walk that made no requests would pass, having had no promise to break.
    EXPECT_GT(figures.requests, 0);
    EXPECT_EQ(figures.broken, 0) << Failures(figures);
}

// Unset and empty both give `otherwise`; text that does not start with a number gives 0, as atol
// does.
long Number(const char* variable, long otherwise) {
    const char* value = getenv(variable);
    return value != nullptr && *value != '\0' ? atol(value) : otherwise;
}

// make crash SEED=... [STEPS=...] [HISTORIES=...] [CRASH_VERBOSE=1]
TEST(CrashWalk, SeededHistories) {
    if (getenv("QUELMARIN_CRASH_SEED") == nullptr || *getenv("QUELMARIN_CRASH_SEED") == '\0')
        GTEST_SKIP() << "runs with make crash SEED=...";
    if (auto reason = CannotRun("approve"))
        GTEST_SKIP() << *reason;
    const uint64_t seed = strtoull(getenv("QUELMARIN_CRASH_SEED"), nullptr, 10);
    const int steps = static_cast<int>(Number("QUELMARIN_CRASH_STEPS", 12));
    const long histories = Number("QUELMARIN_CRASH_HISTORIES", 1);
    const char* verbose = getenv("QUELMARIN_CRASH_VERBOSE");
    // Unset, empty and exactly "0" mean quiet; other values, even "no", turn it on.
    const bool talk = verbose != nullptr && *verbose != '\0' && strcmp(verbose, "0") != 0;
    WalkFigures figures;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < histories; ++i) {
        // Seed 40 with three histories walks 40, 41 and 42, so a broken one can be walked alone
        // from its own seed, given the same number of steps.
        WalkFigures one = WalkOnce(seed + static_cast<uint64_t>(i), steps, talk);
        // Printed from `one`, not from the running total, so a failure shows as soon as its
        // history ends and is not repeated by later rounds.
        for (const std::string& failure : one.failures)
            printf("%s", failure.c_str());
        figures.Add(one);
        // With 25 histories the totals appear after 10, 20 and 25; the seconds count from the
        // start of the first.
        if ((i + 1) % 10 == 0 || i + 1 == histories) {
            Print(figures, std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
            // Output to a pipe or file is buffered in blocks, which would hold back the progress
            // of a long walk.
            fflush(stdout);
        }
    }
    EXPECT_EQ(figures.broken, 0);
}

}  // namespace
}  // namespace crash
