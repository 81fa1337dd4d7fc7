// The crash explorer: runs one small scenario of the real client under the
// preload shim (tests/crash/shim.cpp) to record every operation that changes
// durable state, then, for every point k of that trace, kills the client
// just before operation k, or cuts the power there (the durable state at k
// rebuilt with the persistence model in explorer.cpp), restarts it, runs it
// to quiet and checks the client's promises.
//
// It treats the client as a black box: only its command line, its files and
// its packets on the wire are used, so it keeps working whatever the sources
// look like inside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crash {

// One operation of the trace (one line of the shim's trace file).
struct TraceOp {
    int step = 0;     // the explored step whose process did it
    long local = 0;   // its number in that process (the shim's QM_CRASH_AT)
    bool ok = false;  // the call succeeded
    std::string
        kind;  // create mkdir write trunc resize fsync dsync dirsync rename link unlink rmdir send
    unsigned long long dev = 0, ino = 0;
    std::string path, path2;
    long long offset = 0;  // write: file offset; resize: length; send: gateway port
    std::string data;      // write, send: the bytes
    std::string Describe() const;
};

enum class Mode { Kill, PowerCut };
const char* ModeName(Mode mode);

// The promises checked after every point.
enum Promise {
    kAnsweredOnce = 1,    // answered exactly once or listed interrupted, never both or neither
    kSentOnce = 2,        // no request reaches the gateway twice but after a resubmission
    kNumbers = 3,         // own numbers: given once, in the response, forwarded, re-sent only
                          // when the crash fell after its send
    kNoLostResponse = 4,  // every response whole, delivered or kept
    kRestarts = 5,        // the client starts again; --status tells what the state holds
};

struct Violation {
    std::string scenario;
    Mode mode = Mode::Kill;
    int point = 0;  // index into the trace: the crash fell just before this operation
    int state = 0;  // power cut: which of the states built at that point
    int promise = 0;
    std::string what;
};

// Which points of a trace to explore.
using PointPicker = std::function<std::vector<int>(const std::vector<TraceOp>& trace)>;

struct Figures {
    int points = 0;   // points explored (kill points and power-cut points)
    int states = 0;   // client states checked (one per kill; one per state built at a power cut)
    int drifted = 0;  // kill points the run never reached (it took another path)
    std::vector<Violation> violations;
};

// The scenarios, by name.
std::vector<std::string> ScenarioNames();

// Whether the scenario can run here (the tmpfs one needs root); the reason when not.
std::optional<std::string> CannotRun(const std::string& scenario);

struct ExploreOptions {
    PointPicker killPoints;   // indexes 0..n-1: killed before that operation
    PointPicker powerPoints;  // indexes 0..n: power cut before it (n: after the last)
    bool verbose = false;     // print each point as it is explored
};

// Records the scenario, then explores the points asked for. `trace`, when
// given, receives the recorded trace.
Figures Explore(const std::string& scenario, const ExploreOptions& options,
                std::vector<TraceOp>* trace = nullptr);

// The violation printed with the operations around its point.
std::string Report(const Violation& violation, const std::vector<TraceOp>& trace);

// Points: every one, some spread evenly, or those an operation matches.
PointPicker AllPoints(bool withEnd);
PointPicker SpreadPoints(int count, bool withEnd);
// The point just before the `occurrence`-th (1-based) operation matching,
// or just after it (`after`), or the end of the trace.
PointPicker PointAt(const std::function<bool(const TraceOp&)>& match, int occurrence, bool after);
PointPicker EndPoint();
PointPicker Both(PointPicker a, PointPicker b);

// True when the operation is a send of a forwarded record (it carries an
// authorization number of the client's own).
bool IsForwardingSend(const TraceOp& op);
bool PathEndsWith(const TraceOp& op, const std::string& suffix);

}  // namespace crash
