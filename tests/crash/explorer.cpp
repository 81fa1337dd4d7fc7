// The crash explorer's scenarios and its walk over their points.
#include "crash/explorer.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "e2e/reliability.h"

namespace crash {

namespace fs = std::filesystem;

const char* ModeName(Mode mode) {
    return mode == Mode::Kill ? "kill" : "power cut";
}

namespace {

// ---------------------------------------------------------------- scenarios

struct Scenario {
    std::string name;
    std::vector<int> requests;  // dropped before the setup
    std::vector<Step> setup;    // run before the snapshot, not explored
    std::vector<Step> steps;    // explored
    bool inputOnTmpfs = false;
    // The last step forwards to an accepting gateway: every own number must
    // have reached it by then.
    bool endsForwarded = false;
    bool history = false;  // many terminals and requests, or work left at a start
};

Step Terminals(Step step, const std::string& terminals) {
    step.terminals = terminals;
    return step;
}

// A start that finds `faults` (the shim's) until it is ready; then they are
// lifted and `requests` arrive. No forwarding: its clock would race with the
// requests, and a run killed at a point would reach it by another path.
Step FaultyStart(const std::string& faults, std::vector<int> requests) {
    Step step = ClientStep("approve");
    step.faultsAtStart = faults;
    StepEvent lifted;
    lifted.faults = "";
    lifted.drop = std::move(requests);
    step.events = {lifted};
    step.journalMayStayOpen = true;
    return step;
}

std::vector<Scenario> AllScenarios() {
    std::vector<Scenario> all;
    all.push_back({"approve", {1}, {}, {ClientStep("approve")}});
    // Automatic answers, then the queue forwarded once the gateway is back.
    all.push_back(
        {"gateway-down", {1, 2}, {}, {ClientStep(""), ClientStep("approve", true)}, false, true});
    {
        // Three queued records forwarded through a gateway 100 ms slow.
        Step forward = ClientStep("approve", true);
        forward.gatewayArgs = {"--delay", "100"};
        all.push_back({"forward-accept", {1, 2, 3}, {ClientStep("")}, {forward}, false, true});
    }
    {
        Step refuse = ClientStep("refuse", true);
        refuse.minMs = 1500;
        all.push_back({"forward-refuse",
                       {1, 2},
                       {ClientStep("")},
                       {refuse, ClientStep("approve", true)},
                       false,
                       true});
    }
    {
        Step blocked = ClientStep("approve");
        blocked.outputBlocked = true;
        all.push_back({"kept-response", {1}, {}, {blocked, ClientStep("approve")}});
    }
    {
        // A request left interrupted (killed before its send), reported at the
        // next start, put back by a person, answered.
        Step killed = ClientStep("approve");
        killed.crashAtOp = "send";
        Step resubmit;
        resubmit.kind = Step::Resubmit;
        all.push_back(
            {"resubmit", {1}, {killed}, {ClientStep("approve"), resubmit, ClientStep("approve")}});
    }
    {
        // A request left sent and unanswered (killed before its send); the
        // next start is killed after writing its line into the interrupted
        // list, before the list's sync; the start after it finds the line
        // there and settles the request in the journal.
        Step killed = ClientStep("approve");
        killed.crashAtOp = "send";
        Step listing = ClientStep("approve");
        listing.crashAtOp = "fsync quelmarin.interrumpidas";
        all.push_back({"listed-unsynced", {1}, {killed}, {listing, ClientStep("approve")}});
    }
    all.push_back({"input-tmpfs", {1}, {}, {ClientStep("approve")}, true});
    // Three terminals, six requests: the gateway answers each.
    all.push_back({"terminals-approve",
                   {1, 2, 3, 4, 5, 6},
                   {},
                   {Terminals(ClientStep("approve"), "T1,T2,T3")},
                   false,
                   false,
                   true});
    // Three terminals, six requests, the gateway down: six own numbers, then
    // the gateway up and the queue forwarded.
    all.push_back({"terminals-down-up",
                   {1, 2, 3, 4, 5, 6},
                   {},
                   {Terminals(ClientStep(""), "T1,T2,T3"),
                    Terminals(ClientStep("approve", true), "T1,T2,T3")},
                   false,
                   true,
                   true});
    {
        // An own number whose queue record was never written (killed before
        // it); the next start finds the disk full (room for 64 bytes), so
        // the roll-forward cannot finish; then there is room, two requests
        // come and are answered; a last start.
        Step killed = ClientStep("");
        killed.crashAtOp = "write trxautoresp.txt";
        all.push_back({"unfinished-full",
                       {1},
                       {killed},
                       {FaultyStart("full 64\n", {2, 3}), ClientStep("approve", true)},
                       false,
                       true,
                       true});
    }
    {
        // A request sent (on record) and never answered (killed before the
        // send); the next start cannot write the interrupted list; then it
        // can, and two requests come and are answered; a last start.
        Step killed = ClientStep("approve");
        killed.crashAtOp = "send";
        all.push_back(
            {"unfinished-denied",
             {1},
             {killed},
             {FaultyStart("deny quelmarin.interrumpidas\n", {2, 3}), ClientStep("approve", true)},
             false,
             true,
             true});
    }
    return all;
}

Scenario FindScenario(const std::string& name) {
    for (const Scenario& s : AllScenarios()) {
        if (s.name == name)
            return s;
    }
    throw std::runtime_error("no crash scenario " + name);
}

// ------------------------------------------------------------------ reports

std::string Around(const std::vector<TraceOp>& ops, int point, const std::string& what) {
    std::string text = "  " + what + "\n";
    for (int i = std::max(0, point - 3); i <= std::min(static_cast<int>(ops.size()) - 1, point + 1);
         ++i) {
        text += std::string(i == point ? "   >> " : "      ") + std::to_string(i) + " " +
                ops[static_cast<size_t>(i)].Describe() + "\n";
    }
    if (point >= static_cast<int>(ops.size()))
        text += "   >> (after the last operation)\n";
    return text;
}

// The lock and its lease hold the process id and the time: every run's
// differ, and the next start goes by neither.
bool Incidental(const std::string& path) {
    for (const char* name : {"/quelmarin.lock", "/quelmarin.lease"}) {
        const size_t length = strlen(name);
        if (path.size() >= length && path.compare(path.size() - length, length, name) == 0)
            return true;
    }
    return false;
}

std::string StateKey(const Model& model) {
    std::string key;
    for (const std::set<int>& choice : model.Choices()) {
        for (const auto& [path, content] : model.Tree(choice)) {
            if (!Incidental(path))
                key += path + "\n" + (content ? *content : "/") + "\n";
        }
        key += "--\n";
    }
    return key;
}

// ----------------------------------------------------------------- explorer

class Explorer {
  public:
    Explorer(const Scenario& scenario, const ExploreOptions& options)
        : scenario_(scenario), options_(options), bench_(scenario.inputOnTmpfs) {}

    Figures Run(std::vector<TraceOp>* traceOut);

  private:
    // One history's crashes so far, for the report.
    struct Crashes {
        Mode mode = Mode::Kill;
        int point = -1;
        int state = 0;
        std::string text;
    };

    void record();
    void killAt(int point);
    void powerCutAt(int point);
    // After a first crash (the directories hold what it left): the restart,
    // the steps after it, the checks; then, when asked and the start-up had
    // work, a second crash at each of its points. `modelFrom` and `ops`: the
    // snapshot and the operations since that make the durable state.
    void afterCrash(const Ledger& ledger, size_t step, const Crashes& crashes,
                    const std::string& modelFrom, const std::vector<TraceOp>& ops);
    // Runs steps `from`.. to the end and checks.
    void finish(Ledger ledger, size_t from, const Crashes& crashes, bool second);
    void check(const Ledger& ledger, const Crashes& crashes);
    void ran(Ledger& ledger, const StepResult& result, const Step& step, size_t index);
    std::string drifted(const StepResult& result, const std::vector<TraceOp>& recorded, long at);
    void violation(const Crashes& crashes, int promise, const std::string& what);

    const Scenario& scenario_;
    const ExploreOptions& options_;
    Bench bench_;
    Figures figures_;
    Ledger base_;  // the setup's
    std::vector<TraceOp> trace_;
    std::vector<StepResult> recorded_;
    std::set<std::string> secondExplored_;
};

void Explorer::violation(const Crashes& crashes, int promise, const std::string& what) {
    figures_.violations.push_back(
        {scenario_.name, crashes.mode, crashes.point, crashes.state, promise, what, crashes.text});
}

void Explorer::ran(Ledger& ledger, const StepResult& result, const Step& step, size_t index) {
    ledger.Ran(result, step);
    // A run killed where the scenario asks is no fault of the client.
    const bool killedAsAsked = !step.crashAtOp.empty() && result.exit == -SIGKILL;
    if (result.exit != 0 && !killedAsAsked) {
        std::string said = e2e::ReadFile(bench_.meta("client.out"));
        if (said.size() > 400)
            said = "..." + said.substr(said.size() - 400);
        ledger.notes.push_back("step " + std::to_string(index) + " ended with status " +
                               std::to_string(result.exit) + (said.empty() ? "" : ": " + said));
    }
    if (!result.quiet)
        ledger.notes.push_back("step " + std::to_string(index) + " never came to quiet");
}

void Explorer::check(const Ledger& ledger, const Crashes& crashes) {
    CheckWhen when;
    when.outputUsable = !scenario_.steps.back().outputBlocked;
    when.allForwarded = scenario_.endsForwarded;
    for (const auto& [promise, what] : CheckPromises(bench_, ledger, when)) {
        if (getenv("QUELMARIN_CRASH_DEBUG") != nullptr) {
            std::string out = e2e::ReadFile(bench_.meta("client.out"));
            printf("--- %s\n--- client output:\n%s\n", what.c_str(),
                   out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
        }
        violation(crashes, promise, what);
    }
}

void Explorer::finish(Ledger ledger, size_t from, const Crashes& crashes, bool second) {
    for (size_t s = from; s < scenario_.steps.size(); ++s) {
        const Step& step = scenario_.steps[s];
        ran(ledger, bench_.Run(step, 0, ledger.requests), step, s);
    }
    check(ledger, crashes);
    ++(second ? figures_.secondStates : figures_.states);
}

std::string Explorer::drifted(const StepResult& result, const std::vector<TraceOp>& recorded,
                              long at) {
    std::string difference = FirstDifference(result.trace, recorded, at);
    if (difference.empty() && result.exit != -SIGKILL)
        difference = "ended with status " + std::to_string(result.exit) + " instead of the kill";
    if (!difference.empty())
        ++figures_.drifted;
    return difference;
}

void Explorer::record() {
    for (int reference : scenario_.requests)
        bench_.Drop(reference);
    base_.requests.insert(scenario_.requests.begin(), scenario_.requests.end());
    for (const Step& step : scenario_.setup) {
        StepResult result = bench_.Run(step, 0, base_.requests);
        base_.Ran(result, step);
        if (options_.verbose) {
            printf("  %s: setup\n", scenario_.name.c_str());
            for (const TraceOp& op : result.trace.ops)
                printf("    %s\n", op.Describe().c_str());
            if (result.trace.killedBefore)
                printf("    killed before %s\n", result.trace.killedBefore->Describe().c_str());
        }
    }
    bench_.Snapshot("start");

    Ledger ledger = base_;
    for (size_t s = 0; s < scenario_.steps.size(); ++s) {
        StepResult result = bench_.Run(scenario_.steps[s], 0, ledger.requests);
        for (TraceOp& op : result.trace.ops)
            op.step = static_cast<int>(s);
        trace_.insert(trace_.end(), result.trace.ops.begin(), result.trace.ops.end());
        ran(ledger, result, scenario_.steps[s], s);
        recorded_.push_back(result);
    }
    check(ledger, Crashes{Mode::Kill, -1, 0, "  without any crash\n"});
}

void Explorer::killAt(int point) {
    const TraceOp at = trace_[static_cast<size_t>(point)];
    if (at.local == 0)
        return;  // the harness's or another thread's: never a kill point
    ++figures_.points;
    Crashes crashes{Mode::Kill, point, 0,
                    Around(trace_, point, "killed before operation " + std::to_string(point))};
    if (options_.verbose)
        printf("  %s: kill before %s\n", scenario_.name.c_str(), at.Describe().c_str());
    bench_.Restore("start");
    if (options_.secondPoints)
        bench_.Snapshot("history");
    Ledger ledger = base_;
    std::vector<TraceOp> ops;
    for (int s = 0; s < at.step; ++s) {
        StepResult result = bench_.Run(scenario_.steps[static_cast<size_t>(s)], 0, ledger.requests);
        ran(ledger, result, scenario_.steps[static_cast<size_t>(s)], static_cast<size_t>(s));
        ops.insert(ops.end(), result.trace.ops.begin(), result.trace.ops.end());
    }
    Step step = scenario_.steps[static_cast<size_t>(at.step)];
    if (options_.stray)
        options_.stray(step);
    StepResult killed = bench_.Run(step, at.local, ledger.requests, std::chrono::seconds(3),
                                   recorded_[static_cast<size_t>(at.step)].stopAfter);
    ledger.Ran(killed, step);
    ledger.Crashed(killed.trace.ops, killed.trace.ops.size());
    ops.insert(ops.end(), killed.trace.ops.begin(), killed.trace.ops.end());
    const std::string drift =
        drifted(killed, recorded_[static_cast<size_t>(at.step)].trace.ops, at.local);
    if (!drift.empty())
        violation(crashes, kFollowsRecording, "the run killed there " + drift);
    afterCrash(ledger, static_cast<size_t>(at.step), crashes, "history", ops);
}

void Explorer::powerCutAt(int point) {
    const int n = static_cast<int>(trace_.size());
    ++figures_.points;
    Model model = bench_.MakeModel("start");
    model.Apply(trace_, static_cast<size_t>(point));
    const size_t step = point < n ? static_cast<size_t>(trace_[static_cast<size_t>(point)].step)
                                  : scenario_.steps.size() - 1;
    std::set<std::string> built;
    int state = 0;
    for (const std::set<int>& choice : model.Choices()) {
        std::string key;
        for (const auto& [path, content] : model.Tree(choice))
            key += path + "\n" + (content ? *content : "/") + "\n";
        if (!built.insert(key).second)
            continue;
        ++state;
        const std::string where =
            point < n ? trace_[static_cast<size_t>(point)].Describe() : std::string("the end");
        if (options_.verbose) {
            printf("  %s: power cut before %s, state %d: %s\n", scenario_.name.c_str(),
                   where.c_str(), state, model.Describe(choice).c_str());
        }
        Crashes crashes{Mode::PowerCut, point, state,
                        Around(trace_, point,
                               "power cut before operation " + std::to_string(point) + ", state " +
                                   std::to_string(state) + ": " + model.Describe(choice))};
        model.Build(choice);
        Ledger ledger = base_;
        for (size_t s = 0; s < step; ++s)
            ran(ledger, recorded_[s], scenario_.steps[s], s);
        std::vector<TraceOp> before;
        for (int i = 0; i < point; ++i) {
            const TraceOp& op = trace_[static_cast<size_t>(i)];
            if (static_cast<size_t>(op.step) != step)
                continue;
            before.push_back(op);
            if (op.kind == "send" && op.ok && op.data.size() > 10)
                ledger.Received({op.data.substr(10)}, scenario_.steps[step].gateway);
            if (op.kind == "drop")
                ledger.requests.insert(static_cast<int>(op.offset));
        }
        ledger.Crashed(before, before.size());
        if (options_.secondPoints)
            bench_.Snapshot("built");
        afterCrash(ledger, step, crashes, "built", {});
    }
}

void Explorer::afterCrash(const Ledger& ledger, size_t step, const Crashes& crashes,
                          const std::string& modelFrom, const std::vector<TraceOp>& ops) {
    if (!options_.secondPoints) {
        finish(ledger, step, crashes, false);
        return;
    }
    // Each state after a first crash is explored once: another first crash
    // that left the same files, the same durable states of them and the
    // same packets behind gives the same histories.
    std::string key = std::to_string(step) + "\n" + bench_.Contents(Incidental);
    {
        Model model = bench_.MakeModel(modelFrom);
        model.Apply(ops, ops.size());
        key += StateKey(model);
        for (const Ledger::Packet& packet : ledger.packets)
            key += packet.tran + "\n";
        for (int reference : ledger.requests)
            key += std::to_string(reference) + ",";
    }
    const bool fresh = secondExplored_.insert(key).second;
    if (fresh)
        bench_.Snapshot("crashed");

    // The restart, recorded: its start-up is what the second crash falls in.
    const Step& restart = scenario_.steps[step];
    StepResult result = bench_.Run(restart, 0, ledger.requests);
    Ledger after = ledger;
    ran(after, result, restart, step);
    {
        Ledger rest = after;
        for (size_t s = step + 1; s < scenario_.steps.size(); ++s)
            ran(rest, bench_.Run(scenario_.steps[s], 0, rest.requests), scenario_.steps[s], s);
        check(rest, crashes);
        ++figures_.states;
    }
    if (!fresh)
        return;
    std::vector<TraceOp> startup;
    bool work = false;
    for (const TraceOp& op : result.trace.ops) {
        if (op.local > result.trace.readyAfter && result.trace.readyAfter >= 0)
            break;
        startup.push_back(op);
        if (op.local > 0 && !PathEndsWith(op, "/quelmarin.lock"))
            work = true;  // more than taking the lock
    }
    if (!work)
        return;
    for (TraceOp& op : startup)
        op.step = static_cast<int>(step);
    const std::vector<int> points = options_.secondPoints(startup);
    for (int j : points) {
        if (j < 0 || j >= static_cast<int>(startup.size()) ||
            startup[static_cast<size_t>(j)].local == 0) {
            continue;
        }
        ++figures_.secondPoints;
        const TraceOp& at = startup[static_cast<size_t>(j)];
        Crashes second = crashes;
        second.text += Around(
            startup, j,
            "then killed before operation " + std::to_string(j) + " of the start-up after it");
        if (options_.verbose)
            printf("    then kill before %s\n", at.Describe().c_str());
        bench_.Restore("crashed");
        Ledger again = ledger;
        StepResult killed = bench_.Run(restart, at.local, again.requests, std::chrono::seconds(3),
                                       result.stopAfter);
        again.Ran(killed, restart);
        again.Crashed(killed.trace.ops, killed.trace.ops.size());
        const std::string drift = drifted(killed, result.trace.ops, at.local);
        if (!drift.empty())
            violation(second, kFollowsRecording, "the start-up killed there " + drift);
        finish(again, step, second, true);
    }
    for (int j : points) {
        if (j < 0 || j > static_cast<int>(startup.size()))
            continue;
        ++figures_.secondPoints;
        Model model = bench_.MakeModel(modelFrom);
        model.Apply(ops, ops.size());
        model.Apply(startup, static_cast<size_t>(j));
        std::set<std::string> built;
        int state = 0;
        for (const std::set<int>& choice : model.Choices()) {
            std::string stateKey;
            for (const auto& [path, content] : model.Tree(choice))
                stateKey += path + "\n" + (content ? *content : "/") + "\n";
            if (!built.insert(stateKey).second)
                continue;
            ++state;
            Crashes second = crashes;
            second.text += Around(startup, j,
                                  "then a power cut before operation " + std::to_string(j) +
                                      " of the start-up after it, state " + std::to_string(state) +
                                      ": " + model.Describe(choice));
            if (options_.verbose)
                printf("    then power cut before %d, state %d\n", j, state);
            model.Build(choice);
            Ledger again = ledger;
            std::vector<TraceOp> before(startup.begin(), startup.begin() + j);
            for (const TraceOp& op : before) {
                if (op.kind == "send" && op.ok && op.data.size() > 10)
                    again.Received({op.data.substr(10)}, restart.gateway);
                if (op.kind == "drop")
                    again.requests.insert(static_cast<int>(op.offset));
            }
            again.Crashed(before, before.size());
            finish(again, step, second, true);
        }
    }
}

Figures Explorer::Run(std::vector<TraceOp>* traceOut) {
    record();
    if (traceOut != nullptr)
        *traceOut = trace_;
    const int n = static_cast<int>(trace_.size());
    for (int point : options_.killPoints ? options_.killPoints(trace_) : std::vector<int>{}) {
        if (point >= 0 && point < n)
            killAt(point);
    }
    for (int point : options_.powerPoints ? options_.powerPoints(trace_) : std::vector<int>{}) {
        if (point >= 0 && point <= n)
            powerCutAt(point);
    }
    return figures_;
}

}  // namespace

std::vector<std::string> ScenarioNames() {
    std::vector<std::string> names;
    for (const Scenario& s : AllScenarios())
        names.push_back(s.name);
    return names;
}

bool IsHistoryScenario(const std::string& scenario) {
    return FindScenario(scenario).history;
}

std::optional<std::string> CannotRun(const std::string& scenario) {
    if (ShimPath() == nullptr) {
        return "the preload shim is not built here (non-Linux build)";
    }
    if (FindScenario(scenario).inputOnTmpfs && geteuid() != 0) {
        return "mounting a tmpfs in a private mount namespace needs root";
    }
    return std::nullopt;
}

Figures Explore(const std::string& name, const ExploreOptions& options,
                std::vector<TraceOp>* trace) {
    const Scenario scenario = FindScenario(name);
    if (!scenario.inputOnTmpfs) {
        Explorer explorer(scenario, options);
        return explorer.Run(trace);
    }
    // The tmpfs is mounted in a private mount namespace, made by a thread of
    // its own; the processes it starts inherit the namespace.
    Figures figures;
    std::string error;
    std::thread worker([&] {
        try {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                throw std::runtime_error(std::string("a private mount namespace: ") +
                                         strerror(errno));
            }
            Explorer explorer(scenario, options);
            figures = explorer.Run(trace);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    worker.join();
    if (!error.empty())
        throw std::runtime_error(error);
    return figures;
}

std::string Report(const Violation& v) {
    return v.scenario + ": promise " + std::to_string(v.promise) + " broken: " + v.what + "\n" +
           v.history;
}

PointPicker AllPoints(bool withEnd) {
    return [withEnd](const std::vector<TraceOp>& trace) {
        std::vector<int> points;
        for (int i = 0; i < static_cast<int>(trace.size()) + (withEnd ? 1 : 0); ++i)
            points.push_back(i);
        return points;
    };
}

PointPicker SpreadPoints(int count, bool withEnd) {
    return [count, withEnd](const std::vector<TraceOp>& trace) {
        std::set<int> points;
        const int n = static_cast<int>(trace.size()) + (withEnd ? 1 : 0);
        for (int i = 0; i < count && n > 0; ++i)
            points.insert((2 * i + 1) * n / (2 * count));
        return std::vector<int>(points.begin(), points.end());
    };
}

PointPicker PointAt(const std::function<bool(const TraceOp&)>& match, int occurrence, bool after) {
    return [match, occurrence, after](const std::vector<TraceOp>& trace) {
        int seen = 0;
        for (int i = 0; i < static_cast<int>(trace.size()); ++i) {
            if (match(trace[static_cast<size_t>(i)]) && ++seen == occurrence) {
                return std::vector<int>{after ? i + 1 : i};
            }
        }
        return std::vector<int>{};
    };
}

PointPicker EndPoint() {
    return [](const std::vector<TraceOp>& trace) {
        return std::vector<int>{static_cast<int>(trace.size())};
    };
}

PointPicker Both(PointPicker a, PointPicker b) {
    return [a, b](const std::vector<TraceOp>& trace) {
        std::set<int> points;
        for (const PointPicker* p : {&a, &b}) {
            if (*p) {
                for (int i : (*p)(trace))
                    points.insert(i);
            }
        }
        return std::vector<int>(points.begin(), points.end());
    };
}

}  // namespace crash
