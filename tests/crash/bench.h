// The crash explorer's bench: the directories of one client installation,
// snapshots of them, and the runs of the real client (under the preload
// shim) and of the gateway simulator on them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash/model.h"
#include "crash/trace.h"
#include "e2e/harness.h"
#include "e2e/reliability.h"

namespace crash {

// Something the harness does while a run goes on, once the client said it
// is ready (its start-up over) and `afterReadyMs` more have passed.
struct StepEvent {
    int afterReadyMs = 0;
    std::optional<std::string> faults;  // the shim's faults from then on ("" for none)
    std::vector<int> drop;              // requests dropped into the input then
};

// One run of the client (or of --resubmit-interrupted).
struct Step {
    enum Kind { Client, Resubmit } kind = Client;
    std::string gateway;  // simulator scenario; empty: nothing listens
    std::vector<std::string> gatewayArgs;
    bool forwarding = false;     // keep-alive and forwarding every second
    bool outputBlocked = false;  // -o below a regular file
    int minMs = 300;             // least time before quiet counts
    std::string terminals = "T1";
    // Setup only: killed before the first operation of this kind, or "kind
    // suffix": of this kind on a path ending so.
    std::string crashAtOp;
    std::string faultsAtStart;      // the shim's faults while the client starts
    std::vector<int> dropAtStart;   // requests dropped before the client starts
    std::vector<StepEvent> events;  // in the order of their times
    // The start-up may leave requests open in the journal for the next start
    // (it could not settle them): quiet does not wait for it to empty.
    bool journalMayStayOpen = false;
};

Step ClientStep(const std::string& gateway, bool forwarding = false);

// A request's file name in the input directory.
std::string RequestName(int reference);

// The responses kept in the working directory (a killed client's temporary
// files there are none).
std::vector<std::string> KeptResponses(const std::string& work);

struct StepResult {
    int exit = 0;
    bool quiet = true;
    std::vector<std::string> packets;   // the Tran of every packet the gateway received
    std::set<std::string> resubmitted;  // --resubmit-interrupted: files back in the input
    RunTrace trace;
    std::set<int> dropped;  // requests the harness dropped during the run
    // Numbered operations done when the harness asked the client to stop
    // (the stop file); 0 when it was not asked.
    long stopAfter = 0;
};

class Bench {
  public:
    explicit Bench(bool inputOnTmpfs = false);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    const e2e::ClientDirs& dirs() const { return dirs_; }
    std::vector<std::string> roots() const {
        return {dirs_.in, dirs_.out, dirs_.backup, dirs_.work};
    }
    std::string meta(const std::string& name) const { return meta_ + "/" + name; }

    // Copies the directories (and the inode of each entry) into the snapshot
    // `name`; puts them back as it holds them; a model starting from it.
    void Snapshot(const std::string& name);
    void Restore(const std::string& name);
    Model MakeModel(const std::string& name) const;

    // Drops request `reference` into the input directory; its lines go into
    // `trace` (a trace file) when given.
    void Drop(int reference, const std::string& trace = "");

    // Runs one step. `crashAt`: kill before that operation (0: never); the
    // run then waits for the kill rather than for quiet, and gives up
    // `killGrace` after quiet; `stopAfter` (the recording's): the stop file
    // is put down once that many operations are done, as when the recording
    // was stopped, so that a point after it is reached the same way.
    // Requests in `dropped` are not dropped again.
    StepResult Run(const Step& step, long crashAt = 0, const std::set<int>& dropped = {},
                   std::chrono::milliseconds killGrace = std::chrono::seconds(3),
                   long stopAfter = 0);

    // Quiet: no request waits, nothing is in hand; responses kept are
    // delivered where the output can take them, and an accepting gateway has
    // taken the queue.
    bool Quiet(const Step& step) const;

    // Every file of the directories with its size, one a line.
    std::string Listing() const;
    // Every file of the directories with its content, but those `leaveOut`
    // names.
    std::string Contents(const std::function<bool(const std::string&)>& leaveOut) const;

    // --status --json on the directories: its exit status and output.
    std::pair<int, std::string> Status();

  private:
    e2e::TempDir dir_;
    e2e::ClientDirs dirs_;
    e2e::LoopbackListener internet_;
    std::string base_;  // dir_, its symbolic links resolved, as the shim sees it
    std::string meta_;
    std::string blocked_;
    int port_ = 0;
    int runs_ = 0;
    bool mounted_ = false;
};

// The preload shim, or null where it is not built.
const char* ShimPath();

}  // namespace crash
