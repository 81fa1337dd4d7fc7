// The crash explorer in the test suite: a sample of the points of each
// scenario must keep every promise, and so must each point where a fault once
// showed (kMendedFaults), and a sample of second crashes during the start-up
// after a first. The explorer's own check of drift is tested here too.
// `make crash` runs every point of every scenario (EveryPointOfEveryScenario).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "crash/explorer.h"

namespace crash {
namespace {

// Faults the explorer found in earlier clients, each at the point where it
// showed. All are mended: each point is tried again on its own below, where
// no promise may break, so that a change bringing one back is named by the
// fault it brings back.
struct MendedFault {
    const char* scenario;
    Mode mode;
    PointPicker point;
    Promise promise;
    const char* fault;
};

bool EmptiesRecord(const TraceOp& op) {
    return op.ok && op.kind == "resize" && op.offset == 0 &&
           PathEndsWith(op, "/quelmarin.enproceso");
}

bool QueueAppend(const TraceOp& op) {
    return op.ok && PathEndsWith(op, "/trxautoresp.txt");
}

bool RequestSend(const TraceOp& op) {
    return op.ok && op.kind == "send" && op.data.find("|G52=1|") != std::string::npos;
}

// --resubmit-interrupted putting the request back under its own name.
bool PutsBack(const TraceOp& op) {
    return op.ok && op.kind == "rename" && PathEndsWith(op, ".reenvio");
}

// The start-up's settling of what an interrupted run left: the request is
// listed, and its settling is recorded in the journal now (the record was
// once removed, then the journal rewritten, at this point).
PointPicker RecordsSettled() {
    return [](const std::vector<TraceOp>& trace) {
        bool listed = false;
        for (size_t i = 0; i < trace.size(); ++i) {
            const TraceOp& op = trace[i];
            if (op.ok && op.kind == "write" && PathEndsWith(op, "/quelmarin.interrumpidas")) {
                listed = true;
            } else if (listed && op.ok && op.kind == "write" &&
                       PathEndsWith(op, "/quelmarin.enproceso")) {
                return std::vector<int>{static_cast<int>(i)};
            }
        }
        return std::vector<int>{};
    };
}

const std::vector<MendedFault>& MendedFaults() {
    static const std::vector<MendedFault> kMendedFaults = {
        // Killed after the automatic response is written, before the queue
        // append: the pharmacy has the number, the gateway never gets it, and
        // the request is reported interrupted as well.
        {"gateway-down", Mode::Kill, PointAt(QueueAppend, 1, false), kAnsweredOnce,
         "answered and reported interrupted"},
        {"gateway-down", Mode::Kill, PointAt(QueueAppend, 1, false), kNumbers,
         "own number never forwarded"},
        // Power cut just after the answer, the input directory on another
        // file system: the request file comes back beside its response.
        {"input-tmpfs", Mode::PowerCut, EndPoint(), kSentOnce, "request sent again"},
        {"input-tmpfs", Mode::PowerCut, EndPoint(), kAnsweredOnce,
         "answered and reported interrupted"},
        // Power cut after the send, before any later sync: the deletion of the
        // request file was never committed, the file comes back and is sent
        // again.
        {"approve", Mode::PowerCut, PointAt(RequestSend, 1, true), kSentOnce,
         "request file back after its send"},
        {"kept-response", Mode::PowerCut, PointAt(RequestSend, 1, true), kSentOnce,
         "request file back after its send"},
        // Killed after the response is in the output directory, before the
        // in-flight record is emptied: the next start reports the answered
        // request as interrupted (the gateway's path of the first fault).
        {"approve", Mode::Kill, PointAt(EmptiesRecord, 1, false), kAnsweredOnce,
         "answered request reported interrupted"},
        // Power cut after the in-flight record was emptied (not synced): the
        // record comes back and the answered request is reported interrupted.
        {"approve", Mode::PowerCut, PointAt(EmptiesRecord, 1, true), kAnsweredOnce,
         "answered request reported interrupted"},
        {"kept-response", Mode::PowerCut, PointAt(EmptiesRecord, 1, true), kAnsweredOnce,
         "kept response, request reported interrupted"},
        {"resubmit", Mode::PowerCut, PointAt(EmptiesRecord, 1, true), kAnsweredOnce,
         "answered request reported interrupted"},
        // Killed or power cut after the interrupted request was listed, before
        // the record was removed: the next start lists it a second time, and
        // --resubmit-interrupted then refuses the second line (exit 1).
        {"resubmit", Mode::PowerCut, RecordsSettled(), kRestarts,
         "interrupted request listed twice, resubmission refused"},
        {"resubmit", Mode::Kill, RecordsSettled(), kRestarts,
         "interrupted request listed twice, resubmission refused"},
        // Power cut in --resubmit-interrupted: the lease of the client killed
        // before (its release never synced) is back; run again, the
        // resubmission watched that dead client's lease for its whole life.
        {"resubmit", Mode::PowerCut, PointAt(PutsBack, 1, false), kRestarts,
         "resubmission run again waits out a dead client's lease"},
        // Power cut after a start found the request listed by a start killed
        // before the list's sync, and settled it in the journal without
        // syncing the list: the line is lost with the journal's entry.
        {"listed-unsynced", Mode::PowerCut, EndPoint(), kAnsweredOnce,
         "interrupted request lost with an unsynced line of the list"},
    };
    return kMendedFaults;
}

std::string Reports(const std::vector<Violation>& violations) {
    std::string text;
    for (const Violation& v : violations)
        text += Report(v);
    return text;
}

class CrashExplorerSample : public testing::TestWithParam<std::string> {};

// Kill points and power-cut points spread over the trace, plus the end (a
// power cut after everything): no promise may break there, and every killed
// run reaches its point by the recorded path. The scenarios of many requests
// or of work left at a start get fewer points (their runs are longer).
TEST_P(CrashExplorerSample, SampledPointsKeepThePromises) {
    if (auto reason = CannotRun(GetParam()))
        GTEST_SKIP() << *reason;
    const bool history = IsHistoryScenario(GetParam());
    ExploreOptions options;
    options.killPoints = SpreadPoints(history ? 2 : 3, false);
    options.powerPoints = Both(SpreadPoints(history ? 1 : 2, false), EndPoint());
    std::vector<TraceOp> trace;
    Figures figures = Explore(GetParam(), options, &trace);
    EXPECT_GT(trace.size(), 0u) << "nothing recorded: is the shim loaded?";
    EXPECT_GT(figures.states, 0);
    EXPECT_EQ(figures.drifted, 0);
    EXPECT_TRUE(figures.violations.empty()) << Reports(figures.violations);
    printf("%s: %zu operations, %d points, %d states, %zu violations\n", GetParam().c_str(),
           trace.size(), figures.points, figures.states, figures.violations.size());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashExplorerSample, testing::ValuesIn(ScenarioNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (char c : info.param)
                                 name += c == '-' ? '_' : c;
                             return name;
                         });

// Two crashes: a kill or a power cut while the request is in hand, or while
// a start cannot list an interrupted request, then a crash (kill and power
// cut) at points of the start-up that rolls it forward.
TEST(CrashExplorer, ACrashDuringTheRollForwardKeepsThePromises) {
    if (auto reason = CannotRun("unfinished-denied"))
        GTEST_SKIP() << *reason;
    const struct {
        const char* scenario;
        PointPicker kill, power;
    } kRows[] = {
        // The request in hand, about to be sent.
        {"approve", PointAt(RequestSend, 1, false), PointAt(RequestSend, 1, false)},
        // A start that cannot list the interrupted request.
        {"unfinished-denied", SpreadPoints(1, false), nullptr},
    };
    for (const auto& [scenario, kill, power] : kRows) {
        ExploreOptions options;
        options.killPoints = kill;
        options.powerPoints = power;
        options.secondPoints = SpreadPoints(3, true);
        Figures figures = Explore(scenario, options);
        EXPECT_GT(figures.secondPoints, 0) << scenario << ": no start-up had work to crash in";
        EXPECT_GT(figures.secondStates, 0) << scenario;
        EXPECT_EQ(figures.drifted, 0) << scenario;
        EXPECT_TRUE(figures.violations.empty()) << Reports(figures.violations);
        printf("%s: %d first points, %d states; %d second points, %d states\n", scenario,
               figures.points, figures.states, figures.secondPoints, figures.secondStates);
    }
}

// The explorer's own check: a run killed at a point must reach it by the
// path recorded. Here every killed run finds the gateway down, so it answers
// by itself where the recording sent the request: each point is reported as
// drift, and the figures count it.
TEST(CrashExplorer, ARunThatStraysFromTheRecordingFails) {
    if (auto reason = CannotRun("approve"))
        GTEST_SKIP() << *reason;
    ExploreOptions options;
    options.killPoints = Both(PointAt(RequestSend, 1, false), PointAt(EmptiesRecord, 1, false));
    options.stray = [](Step& step) { step.gateway = ""; };
    Figures figures = Explore("approve", options);
    EXPECT_EQ(figures.points, 2);
    EXPECT_EQ(figures.drifted, 2);
    int drift = 0;
    for (const Violation& v : figures.violations) {
        if (v.promise == kFollowsRecording) {
            ++drift;
            EXPECT_NE(v.what.find("where the recording did"), std::string::npos) << v.what;
        }
    }
    EXPECT_EQ(drift, 2) << Reports(figures.violations);

    // The same points without the change: no drift.
    options.stray = nullptr;
    figures = Explore("approve", options);
    EXPECT_EQ(figures.drifted, 0) << Reports(figures.violations);
    EXPECT_TRUE(figures.violations.empty()) << Reports(figures.violations);
}

bool TakesTheStopFile(const TraceOp& op) {
    return op.ok && op.kind == "unlink" && PathEndsWith(op, "/QUELMARINSTOP.tmp");
}

// A point after the recording was stopped (the stop file) is reached the
// same way in the run killed there, though the client would have gone on by
// the clock (the kept response tried again, the queue forwarded again)
// had it not been stopped at the same place.
TEST(CrashExplorer, APointAfterTheStopIsReachedTheSameWay) {
    if (auto reason = CannotRun("kept-response"))
        GTEST_SKIP() << *reason;
    for (const char* scenario : {"kept-response", "forward-refuse"}) {
        ExploreOptions options;
        options.killPoints = PointAt(TakesTheStopFile, 1, false);
        Figures figures = Explore(scenario, options);
        EXPECT_EQ(figures.points, 1) << scenario;
        EXPECT_EQ(figures.drifted, 0) << Reports(figures.violations);
        EXPECT_TRUE(figures.violations.empty()) << Reports(figures.violations);
    }
}

// Each point where a fault once showed, tried on its own: every promise holds.
TEST(CrashExplorer, TheMendedFaultsStayMended) {
    if (auto reason = CannotRun("approve"))
        GTEST_SKIP() << *reason;
    for (const MendedFault& row : MendedFaults()) {
        if (auto reason = CannotRun(row.scenario)) {
            printf("%s: skipped: %s\n", row.scenario, reason->c_str());
            continue;
        }
        ExploreOptions options;
        (row.mode == Mode::Kill ? options.killPoints : options.powerPoints) = row.point;
        Figures figures = Explore(row.scenario, options);
        EXPECT_EQ(figures.points, 1)
            << row.scenario << ": the point of '" << row.fault << "' is not in the trace";
        EXPECT_GT(figures.states, 0) << row.scenario;
        EXPECT_EQ(figures.drifted, 0)
            << row.scenario << ": the point of '" << row.fault << "' was not reached";
        EXPECT_TRUE(figures.violations.empty())
            << row.scenario << ": " << ModeName(row.mode) << " breaks promises again where '"
            << row.fault << "' was mended\n"
            << Reports(figures.violations);
    }
}

std::set<std::string> ListFromEnvironment(const char* variable) {
    std::set<std::string> chosen;
    if (const char* list = getenv(variable); list != nullptr && *list != '\0') {
        std::string all = list;
        for (size_t start = 0; start <= all.size();) {
            size_t comma = all.find(',', start);
            if (comma == std::string::npos)
                comma = all.size();
            chosen.insert(all.substr(start, comma - start));
            start = comma + 1;
        }
    }
    return chosen;
}

bool Set(const char* variable) {
    const char* value = getenv(variable);
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

// make crash: every point of every scenario (or of QUELMARIN_CRASH_SCENARIOS),
// and with QUELMARIN_CRASH_SECOND every point of each start-up after them.
TEST(CrashExplorer, EveryPointOfEveryScenario) {
    if (!Set("QUELMARIN_CRASH_ALL"))
        GTEST_SKIP() << "runs with make crash (QUELMARIN_CRASH_ALL=1)";
    const std::set<std::string> chosen = ListFromEnvironment("QUELMARIN_CRASH_SCENARIOS");
    int points = 0, states = 0, secondPoints = 0, secondStates = 0, violations = 0;
    for (const std::string& scenario : ScenarioNames()) {
        if (!chosen.empty() && chosen.count(scenario) == 0)
            continue;
        if (auto reason = CannotRun(scenario)) {
            printf("%s: skipped: %s\n", scenario.c_str(), reason->c_str());
            continue;
        }
        ExploreOptions options;
        if (Set("QUELMARIN_CRASH_TRACE")) {
            // The recording alone, printed.
            options.verbose = true;
            std::vector<TraceOp> trace;
            Figures figures = Explore(scenario, options, &trace);
            for (size_t i = 0; i < trace.size(); ++i)
                printf("%3zu %s\n", i, trace[i].Describe().c_str());
            for (const Violation& v : figures.violations)
                printf("%s", Report(v).c_str());
            violations += static_cast<int>(figures.violations.size());
            continue;
        }
        options.killPoints = AllPoints(false);
        options.powerPoints = AllPoints(true);
        if (Set("QUELMARIN_CRASH_SECOND"))
            options.secondPoints = AllPoints(true);
        options.verbose = Set("QUELMARIN_CRASH_VERBOSE");
        std::vector<TraceOp> trace;
        const auto start = std::chrono::steady_clock::now();
        Figures figures = Explore(scenario, options, &trace);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        for (const Violation& v : figures.violations)
            printf("%s", Report(v).c_str());
        printf(
            "%s: %zu operations, %d points explored, %d states built; second crashes: %d "
            "points, %d states; %d drifted; %zu promises violated; %lld s\n\n",
            scenario.c_str(), trace.size(), figures.points, figures.states, figures.secondPoints,
            figures.secondStates, figures.drifted, figures.violations.size(),
            static_cast<long long>(seconds));
        fflush(stdout);
        points += figures.points;
        states += figures.states;
        secondPoints += figures.secondPoints;
        secondStates += figures.secondStates;
        violations += static_cast<int>(figures.violations.size());
    }
    printf(
        "crash explorer: %d points explored, %d states built; second crashes: %d points, %d "
        "states; %d promises violated\n",
        points, states, secondPoints, secondStates, violations);
    EXPECT_EQ(violations, 0);
}

}  // namespace
}  // namespace crash
