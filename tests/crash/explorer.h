// The crash explorer: runs one small scenario of the real client under the
// preload shim (tests/crash/shim.cpp) to record every operation that changes
// durable state, then, for every point k of that trace, kills the client
// just before operation k, or cuts the power there (the durable state at k
// rebuilt with the persistence model, crash/model.h), restarts it, runs it
// to quiet and checks the client's promises (crash/promises.h). A run
// killed at k must reach k by the recorded path: one that strays is a
// failure, not a point explored.
//
// After a first crash that leaves the next start work to do, it can crash
// again at every point of that start-up (until the client says it is
// ready), by kill and by power cut, and check the promises once more.
//
// It treats the client as a black box: only its command line, its files and
// its packets on the wire are used, so it keeps working whatever the sources
// look like inside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crash/bench.h"
#include "crash/promises.h"
#include "crash/trace.h"

namespace crash {

enum class Mode { Kill, PowerCut };
const char* ModeName(Mode mode);

struct Violation {
    std::string scenario;
    Mode mode = Mode::Kill;
    int point = 0;  // index into the trace: the crash fell just before this operation; -1: none
    int state = 0;  // power cut: which of the states built at that point
    int promise = 0;
    std::string what;
    std::string history;  // the crashes, each with the operations around it
};

// Which points of a trace to explore.
using PointPicker = std::function<std::vector<int>(const std::vector<TraceOp>& trace)>;

struct Figures {
    int points = 0;        // first-crash points explored (kill points and power-cut points)
    int states = 0;        // client states checked after a first crash
    int secondPoints = 0;  // points of a start-up crashed at after a first crash
    int secondStates = 0;
    int drifted = 0;  // killed runs that did not reach their point by the recorded path
    std::vector<Violation> violations;
};

// The scenarios, by name.
std::vector<std::string> ScenarioNames();
// Those with more than one terminal and request, or two crashes' worth of
// work at the start-up.
bool IsHistoryScenario(const std::string& scenario);

// Whether the scenario can run here (the tmpfs one needs root); the reason when not.
std::optional<std::string> CannotRun(const std::string& scenario);

struct ExploreOptions {
    PointPicker killPoints;   // indexes 0..n-1: killed before that operation
    PointPicker powerPoints;  // indexes 0..n: power cut before it (n: after the last)
    // The points of the start-up after each first crash to crash at again
    // (both ways), picked from the start-up's operations; none when unset.
    PointPicker secondPoints;
    bool verbose = false;  // print each point as it is explored
    // Changes the step of every run killed at a point: a run that strays from
    // the recording, for the explorer's own test.
    std::function<void(Step&)> stray;
};

// Records the scenario, then explores the points asked for. `trace`, when
// given, receives the recorded trace.
Figures Explore(const std::string& scenario, const ExploreOptions& options,
                std::vector<TraceOp>* trace = nullptr);

// The violation with the crashes that led to it.
std::string Report(const Violation& violation);

// Points: every one, some spread evenly, or those an operation matches.
PointPicker AllPoints(bool withEnd);
PointPicker SpreadPoints(int count, bool withEnd);
// The point just before the `occurrence`-th (1-based) operation matching,
// or just after it (`after`), or the end of the trace.
PointPicker PointAt(const std::function<bool(const TraceOp&)>& match, int occurrence, bool after);
PointPicker EndPoint();
PointPicker Both(PointPicker a, PointPicker b);

}  // namespace crash
