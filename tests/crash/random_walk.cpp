/*
 * Drives the client through a random history of runs, crashes and disk faults drawn from a seed,
 * checking the promises after each step. A step draws a run, has the bench execute it, feeds the
 * result to the ledger and, for a power cut, rebuilds the disk with the persistence model. The
 * ledger spans the whole history, while the operation list covers only the time since the last
 * snapshot, so list and snapshot must be renewed together. The first broken promise ends the walk
 * and is reported with the seed and the story so far. A walk that gets through its steps finishes
 * with one clean run that must leave everything delivered.
 */
#include "crash/random_walk.h"

#include <signal.h>

#include <cstdlib>
#include <random>

#include "crash/bench.h"
#include "crash/model.h"
#include "crash/promises.h"

namespace crash {

// Sums the counters and appends the failure texts, so the figures of many walks can be gathered
// into one total.
void WalkFigures::Add(const WalkFigures& other) {
    histories += other.histories;
    runs += other.runs;
    kills += other.kills;
    powerCuts += other.powerCuts;
    requests += other.requests;
    diskFaults += other.diskFaults;
    resubmissions += other.resubmissions;
    broken += other.broken;
    failures.insert(failures.end(), other.failures.begin(), other.failures.end());
}

namespace {

using Random = std::mt19937_64;

// A whole number in [low, high].
int Pick(Random& random, int low, int high) {
    // Both ends are included, and low must not exceed high. The standard fixes this engine's
    // output, and the remainder is taken by hand, so a seed gives the same sequence with any
    // standard library; std::uniform_int_distribution does not promise that.
    return low + static_cast<int>(random() % static_cast<uint64_t>(high - low + 1));
}

bool Chance(Random& random, int percent) {
    return Pick(random, 1, 100) <= percent;
}

enum class Ending { Clean, Kill, PowerCut };

// A disk fault, and what it says in a line.
std::string DrawFault(Random& random, std::string& said) {
    // Two of the six values lead to the full disk, so it is drawn twice as often as each other
    // fault.
    switch (Pick(random, 0, 5)) {
        case 0:
        case 1: {
            static const int kRoom[] = {0, 40, 64, 300, 3000};
            const int room = kRoom[Pick(random, 0, 4)];
            said = "the disk full (" + std::to_string(room) + " bytes left)";
            return "full " + std::to_string(room) + "\n";
        }
        case 2:
            said = "no inodes left";
            return "inodes\n";
        case 3:
            said = "the interrupted list not writable";
            return "deny quelmarin.interrumpidas\n";
        case 4:
            said = "the queue not writable";
            return "deny trxautoresp\n";
        default:
            said = "the journal not writable";
            return "deny quelmarin.enproceso\n";
    }
}

// One history from one seed. The references, ledger and random state carry on from step to step
// and are never reset, so each history needs a new object.
class Walk {
  public:
    Walk(uint64_t seed, int steps, bool verbose)
        : seed_(seed), steps_(steps), verbose_(verbose), random_(seed) {}

    WalkFigures Run();

  private:
    Step drawStep(std::string& said, Ending& ending, long& crashAt);
    void step(int index);
    bool check(const CheckWhen& when, int index);
    void say(const std::string& text);

    uint64_t seed_;
    int steps_;
    bool verbose_;
    Random random_;
    Bench bench_;
    Ledger ledger_;
    std::vector<TraceOp> ops_;  // since the snapshot "walk"
    // One line per step, printed in order when a promise breaks.
    std::vector<std::string> story_;
    // Only goes up, so no two requests of a history share a reference; the ledger counts sends by
    // reference and depends on that.
    int nextReference_ = 1;
    // Set by check at the first breach; it stops the loop in Run and skips the last run.
    bool broken_ = false;
    WalkFigures figures_;
};

void Walk::say(const std::string& text) {
    story_.push_back(text);
    if (verbose_)
        printf("  seed %llu: %s\n", static_cast<unsigned long long>(seed_), text.c_str());
}

// The order of the draws is part of what a seed means: adding, removing or moving one changes the
// history that an older seed replays. A crashAt of 0 means that no crash is asked for.
Step Walk::drawStep(std::string& said, Ending& ending, long& crashAt) {
    Step step;
    ending = Ending::Clean;
    crashAt = 0;
    if (Chance(random_, 8)) {
        step.kind = Step::Resubmit;
        said = "a person puts back the interrupted requests";
        ++figures_.resubmissions;
    } else {
        // Repeated entries are weights: the gateway approves in three draws of seven, is down in
        // two, and refuses or stays silent in one each.
        static const char* kGateways[] = {"approve", "approve", "approve", "",
                                          "",        "refuse",  "silent"};
        step = ClientStep(kGateways[Pick(random_, 0, 6)], Chance(random_, 50));
        if (step.gateway == "approve" && Chance(random_, 25))
            step.gatewayArgs = {"--delay", "100"};
        static const char* kTerminals[] = {"T1", "T1,T2", "T1,T2,T3"};
        step.terminals = kTerminals[Pick(random_, 0, 2)];
        step.outputBlocked = Chance(random_, 10);
        const int arriving = Pick(random_, 0, 3);
        for (int i = 0; i < arriving; ++i)
            step.dropAtStart.push_back(nextReference_++);
        said = "gateway " + (step.gateway.empty() ? std::string("down") : step.gateway) +
               (step.gatewayArgs.empty() ? "" : " (100 ms slow)") +
               (step.forwarding ? ", forwarding" : "") + ", terminals " + step.terminals +
               (step.outputBlocked ? ", the output not writable" : "") + ", " +
               std::to_string(arriving) + " request(s) waiting";
        // Some arrive while it runs.
        if (Chance(random_, 30)) {
            StepEvent later;
            later.afterReadyMs = Pick(random_, 0, 400);
            const int more = Pick(random_, 1, 2);
            for (int i = 0; i < more; ++i)
                later.drop.push_back(nextReference_++);
            step.events.push_back(later);
            said += ", " + std::to_string(more) + " more after " +
                    std::to_string(later.afterReadyMs) + " ms";
        }
        if (Chance(random_, 20)) {
            std::string fault;
            const std::string faults = DrawFault(random_, fault);
            ++figures_.diskFaults;
            step.journalMayStayOpen = true;
            // Each fault is drawn together with the event that lifts it, so no fault is planned to
            // last for the whole run.
            StepEvent lifted;
            lifted.faults = "";
            if (Chance(random_, 50)) {
                step.faultsAtStart = faults;
                lifted.afterReadyMs = Pick(random_, 0, 600);
                said += ", at its start " + fault + " until " +
                        std::to_string(lifted.afterReadyMs) + " ms after";
            } else {
                StepEvent fails;
                fails.afterReadyMs = Pick(random_, 0, 300);
                fails.faults = faults;
                // Counted from the start of the fault, so the lifting always comes later: a fault
                // at 300 ms is lifted between 400 and 1000 ms.
                lifted.afterReadyMs = fails.afterReadyMs + Pick(random_, 100, 700);
                step.events.push_back(fails);
                said += ", " + fault + " from " + std::to_string(fails.afterReadyMs) + " to " +
                        std::to_string(lifted.afterReadyMs) + " ms after its start";
            }
            step.events.push_back(lifted);
            // Events were added in the order they were drawn, so arrivals at 350 ms may stand
            // before a fault at 100 ms. The sort puts them in time order, and stability keeps the
            // drawn order for equal times.
            std::stable_sort(step.events.begin(), step.events.end(),
                             [](const StepEvent& a, const StepEvent& b) {
                                 return a.afterReadyMs < b.afterReadyMs;
                             });
        }
    }
    // One draw settles both whether and how the step crashes: 1 to 25 is a kill, 26 to 45 a power
    // cut, and the rest end cleanly. It applies to resubmission steps too.
    const int draw = Pick(random_, 1, 100);
    if (draw <= 45) {
        ending = draw <= 25 ? Ending::Kill : Ending::PowerCut;
        const int waiting = static_cast<int>(e2e::RequestFiles(bench_.dirs().in).size()) +
                            static_cast<int>(step.dropAtStart.size());
        // The range grows with the work expected: two requests waiting and forwarding on give 20 +
        // 60 + 30, so a point from 1 to 110. The point may lie past the end of the run, and step
        // then treats the run as not crashed.
        crashAt = Pick(random_, 1, 20 + 30 * waiting + (step.forwarding ? 30 : 0));
        said += std::string(", ") + (ending == Ending::Kill ? "killed" : "the power cut") +
                " before operation " + std::to_string(crashAt);
    }
    return step;
}

bool Walk::check(const CheckWhen& when, int index) {
    auto broken = CheckPromises(bench_, ledger_, when);
    // Notes concern the run just checked, so they are dropped before the next check could report
    // them again. The rest of the ledger must stay, since the promises cover the whole history.
    ledger_.notes.clear();
    if (broken.empty())
        return true;
    std::string text = "seed " + std::to_string(seed_) + ", step " + std::to_string(index) +
                       ": promise(s) broken\n";
    for (const auto& [promise, what] : broken)
        text += "  promise " + std::to_string(promise) + ": " + what + "\n";
    text += "  the history (replay: make crash SEED=" + std::to_string(seed_) +
            " STEPS=" + std::to_string(steps_) + "):\n";
    for (size_t i = 0; i < story_.size(); ++i)
        text += "    " + std::to_string(i) + ". " + story_[i] + "\n";
    text += "  the directories then:\n" + bench_.Listing();
    if (getenv("QUELMARIN_CRASH_DEBUG") != nullptr) {
        text += "  the last run said:\n" + e2e::ReadFile(bench_.meta("client.out")) +
                "\n  its log (end):\n";
        const std::string log = e2e::ReadFile(bench_.meta("client.log"));
        // Keeps the last 6000 bytes: a log of 10000 starts at 4000, and a shorter one is given
        // whole.
        text += log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    figures_.failures.push_back(text);
    broken_ = true;
    return false;
}

void Walk::step(int index) {
    std::string said;
    Ending ending;
    long crashAt;
    const Step step = drawStep(said, ending, crashAt);
    StepResult result = bench_.Run(step, crashAt, ledger_.requests, std::chrono::milliseconds(300));
    ++figures_.runs;
    figures_.requests += static_cast<int>(result.dropped.size());
    // Operations of clean and killed runs pile up here until a power cut, because the model needs
    // all of them since the snapshot to know what was synced.
    ops_.insert(ops_.end(), result.trace.ops.begin(), result.trace.ops.end());
    if (getenv("QUELMARIN_CRASH_OPS") != nullptr) {
        // Every operation of the run, to follow a broken history step by step.
        for (const TraceOp& op : result.trace.ops)
            printf("    %d: %s\n", index, op.Describe().c_str());
        if (result.trace.killedBefore)
            printf("    %d: killed before %s\n", index,
                   result.trace.killedBefore->Describe().c_str());
        printf("    %d: the run said:\n%s\n", index,
               e2e::ReadFile(bench_.meta("client.out")).c_str());
    }
    // Done before the crash is looked at, since packets sent and requests dropped count however
    // the run ended.
    ledger_.Ran(result, step);
    // All three must hold: a crash was asked for, the run died of SIGKILL, and the trace names the
    // operation it was stopped before. Otherwise the run is judged by its exit status and by
    // whether it came to quiet.
    const bool crashed = crashAt > 0 && result.exit == -SIGKILL && result.trace.killedBefore;
    if (!crashed) {
        if (crashAt > 0)
            said += " (never reached: ended cleanly)";
        // A working directory that cannot be written at the start: the
        // client says so and does not start (a service manager starts it
        // again later); its requests wait.
        const bool refused =
            result.exit == 255 && !step.faultsAtStart.empty() &&
            e2e::ReadFile(bench_.meta("client.out")).find("not starting") != std::string::npos;
        if (refused)
            said += " (it did not start)";
        else if (result.exit != 0)
            ledger_.notes.push_back("the run ended with status " + std::to_string(result.exit));
        if (!result.quiet)
            ledger_.notes.push_back("the run never came to quiet");
        say(said);
        CheckWhen when;
        when.outputUsable = !step.outputBlocked;
        // A person's resubmission leaves requests waiting for the client.
        when.settled = step.kind == Step::Client && !refused;
        check(when, index);
        return;
    }
    ledger_.Crashed(result.trace.ops, result.trace.ops.size());
    if (ending == Ending::Kill) {
        ++figures_.kills;
    } else {
        ++figures_.powerCuts;
        Model model = bench_.MakeModel("walk");
        // Starts from the last snapshot and replays everything since, the crashed run included, to
        // learn which directory changes were still uncommitted.
        model.Apply(ops_, ops_.size());
        const std::vector<std::set<int>> choices = model.Choices();
        // Explores one random outcome of the cut instead of all of them. Choices returns at least
        // one set, so the upper bound is never negative.
        const size_t chosen =
            static_cast<size_t>(Pick(random_, 0, static_cast<int>(choices.size()) - 1));
        model.Build(choices[chosen]);
        said += " (" + model.Describe(choices[chosen]) + ")";
        // Must follow Build: the rebuilt tree becomes the new durable starting point. Clearing the
        // operations goes with it, or the next power cut would replay changes that the snapshot
        // already holds.
        bench_.Snapshot("walk");
        ops_.clear();
    }
    say(said + ": " + result.trace.killedBefore->Describe());
    CheckWhen when;
    // The client has not yet had a start in which to recover, so only the promises that hold at
    // every moment are checked; later steps or the last run check the rest.
    when.settled = false;
    when.outputUsable = !step.outputBlocked;
    check(when, index);
}

WalkFigures Walk::Run() {
    figures_.histories = 1;
    // The first power cut needs a starting point, so this comes before any step.
    bench_.Snapshot("walk");
    for (int i = 0; i < steps_ && !broken_; ++i)
        step(i);
    if (!broken_) {
        // The last run: the gateway up, everything forwarded and delivered.
        Step last = ClientStep("approve", true);
        // A crash point of 0 lets this run finish by itself.
        StepResult result = bench_.Run(last, 0, ledger_.requests);
        ++figures_.runs;
        ledger_.Ran(result, last);
        if (result.exit != 0)
            ledger_.notes.push_back("the last run ended with status " +
                                    std::to_string(result.exit));
        if (!result.quiet)
            ledger_.notes.push_back("the last run never came to quiet");
        say("last: gateway approve, forwarding, to quiet");
        CheckWhen when;
        // The other two flags keep their default of true, which makes this the strictest check of
        // the walk: nothing may be left unanswered, kept back or not forwarded.
        when.allForwarded = true;
        check(when, steps_);
    }
    figures_.broken = broken_ ? 1 : 0;
    return figures_;
}

}  // namespace

WalkFigures WalkOnce(uint64_t seed, int steps, bool verbose) {
    Walk walk(seed, steps, verbose);
    return walk.Run();
}

}  // namespace crash
