/*
 * Keeps one client installation in a temporary directory and runs the real client on it, as often
 * as the crash tests ask. Run starts a gateway simulator when the step names one, then the client
 * under the preload shim, and polls the trace file to fire the step's events and to decide when to
 * stop. Snapshot and Restore save and reset the four directories between runs, and MakeModel
 * builds a model on such a snapshot. The runs share the directories, so what one leaves is what
 * the next starts from unless Restore comes between. Settings reach the client through this
 * process's environment, so one process must not have two runs going at once.
 */
#include "crash/bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace crash {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Exists;
using e2e::ReadFile;
using e2e::WriteFile;

// Settled when this is compiled. On null, Run sets no shim variables and the client runs without
// the preload.
const char* ShimPath() {
#ifdef QUELMARIN_CRASH_SHIM
    return QUELMARIN_CRASH_SHIM;
#else
    return nullptr;
#endif
}

namespace {

// Whether something accepts connections on the loopback port.
bool Listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

}  // namespace

// Forwarding runs every second, so 1400 ms leaves room for one pass before quiet may count;
// without it 300 ms is enough.
Step ClientStep(const std::string& gateway, bool forwarding) {
    Step step;
    step.gateway = gateway;
    step.forwarding = forwarding;
    step.minMs = forwarding ? 1400 : 300;
    return step;
}

std::string RequestName(int reference) {
    std::string name = "r";
    name += std::to_string(reference);
    name += ".xml";
    return name;
}

std::vector<std::string> KeptResponses(const std::string& work) {
    std::vector<std::string> kept;
    for (const std::string& name : e2e::ListDir(work + "/quelmarin-pendientes")) {
        if (name.find(".tmp.") == std::string::npos)
            kept.push_back(name);
    }
    return kept;
}

// The mount must come before the paths are resolved and before anything is put into the input
// directory, since it would hide files already there.
Bench::Bench(bool inputOnTmpfs) : dirs_(dir_) {
    meta_ = dir_.sub("meta", true);
    blocked_ = dir_.sub("blocker");
    WriteFile(blocked_, "");  // -o below a regular file: not writable
    if (inputOnTmpfs) {
        if (mount("tmpfs", dirs_.in.c_str(), "tmpfs", 0, "size=1m") != 0) {
            throw std::runtime_error(std::string("mounting a tmpfs: ") + strerror(errno));
        }
        // Set only once the mount has succeeded, so the destructor never unmounts what was not
        // mounted.
        mounted_ = true;
    }
    // The shim sees paths with their symbolic links resolved, and Snapshot takes paths relative to
    // base_, so the roots and base_ must both be resolved.
    for (std::string* d : {&dirs_.in, &dirs_.out, &dirs_.backup, &dirs_.work}) {
        *d = fs::canonical(*d).string();
    }
    base_ = fs::canonical(dir_.path()).string();
    port_ = e2e::UnusedPort();
}

// This body runs before dir_ is destroyed, so the tmpfs is detached before the directory tree
// goes. MNT_DETACH works even while something still has a file open there.
Bench::~Bench() {
    if (mounted_)
        umount2(dirs_.in.c_str(), MNT_DETACH);
}

// Builds a "tree" of copies and an "index" with one line an entry: "f 40 12 " and the relative
// path is a file with inode 12 on device 40. The copies have inodes of their own, so only the
// index keeps the original ones.
void Bench::Snapshot(const std::string& name) {
    const std::string root = meta("snapshot-" + name);
    std::string index;
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root + "/tree");
    for (const std::string& top : roots()) {
        for (auto it = fs::recursive_directory_iterator(top); it != fs::end(it); ++it) {
            struct stat st {};
            // An entry gone since the iterator found it is left out.
            if (lstat(it->path().c_str(), &st) != 0)
                continue;
            std::string relative = fs::relative(it->path(), base_).string();
            fs::path copy = fs::path(root + "/tree") / relative;
            // The iterator does not yield the root itself, so a file directly below it needs its
            // parent made here.
            fs::create_directories(copy.parent_path());
            bool dir = S_ISDIR(st.st_mode);
            if (dir) {
                fs::create_directories(copy);
            } else {
                fs::copy_file(it->path(), copy);
            }
            index += std::string(dir ? "d " : "f ") + std::to_string(st.st_dev) + " " +
                     std::to_string(st.st_ino) + " " + relative + "\n";
        }
    }
    WriteFile(root + "/index", index);
}

// Empties each root but keeps the root itself, which may be a mount point. The files copied back
// get new inodes, so the index describes the directories as they were at the snapshot.
void Bench::Restore(const std::string& name) {
    const std::string root = meta("snapshot-" + name);
    std::error_code ignored;
    for (const std::string& top : roots()) {
        for (const auto& entry : fs::directory_iterator(top, ignored)) {
            fs::remove_all(entry.path(), ignored);
        }
        std::string relative = fs::relative(top, base_).string();
        fs::path copy = fs::path(root + "/tree") / relative;
        // A root that was empty at the snapshot has no copy in the tree; the error is ignored, the
        // loop does nothing and the root stays empty.
        for (const auto& entry : fs::directory_iterator(copy, ignored)) {
            fs::copy(entry.path(), fs::path(top) / entry.path().filename(),
                     fs::copy_options::recursive);
        }
    }
}

Model Bench::MakeModel(const std::string& name) const {
    return Model(roots(), meta("snapshot-" + name), base_);
}

void Bench::Drop(int reference, const std::string& trace) {
    const std::string path = dirs_.in + "/" + RequestName(reference);
    e2e::DropFile(path, e2e::RequestDocument(reference));
    if (!trace.empty()) {
        const std::string lines = DroppedFileLines(path, reference);
        // Appended, because the client under the shim writes to the same trace file.
        FILE* out = fopen(trace.c_str(), "a");
        if (out == nullptr)
            throw std::runtime_error("cannot append to " + trace);
        fwrite(lines.data(), 1, lines.size(), out);
        fclose(out);
    }
}

namespace {

// The highest operation number in a trace file so far.
long OperationsDone(const std::string& trace) {
    // An empty trace gives 0, the same as no operation done.
    long most = 0;
    for (const TraceOp& op : ReadTrace(trace, 0).ops)
        most = std::max(most, op.local);
    return most;
}

}  // namespace

// Works in phases: drop the first requests, find a port and start the gateway, start the client
// with the shim's settings, watch it until it ends, falls quiet or runs out of time, then stop it
// and collect the packets and the trace. The references in result.dropped are for the caller to
// pass on as `dropped`, so that a later run does not drop them again.
StepResult Bench::Run(const Step& step, long crashAt, const std::set<int>& dropped,
                      std::chrono::milliseconds killGrace, long stopAfter) {
    StepResult result;
    const std::string trace = meta("run-" + std::to_string(++runs_) + ".trace");
    std::error_code ignored;
    fs::remove(trace, ignored);
    fs::remove(meta("client.out"), ignored);
    for (int reference : step.dropAtStart) {
        if (dropped.count(reference) == 0) {
            Drop(reference, trace);
            result.dropped.insert(reference);
        }
    }
    const std::string faults = meta("faults");
    // Faults left by an earlier run must not reach this one.
    fs::remove(faults, ignored);
    if (!step.faultsAtStart.empty())
        WriteFile(faults, step.faultsAtStart);
    auto setFaults = [&](const std::string& text) {
        // Replaced whole, so the shim never reads half of it.
        WriteFile(faults + ".new", text);
        fs::rename(faults + ".new", faults);
    };

    // A port of its own for each run, where nobody listens (the machine is
    // shared: a port free a minute ago may be another program's now).
    std::unique_ptr<e2e::Gateway> gateway;
    // A gateway that fails to start gets another port. From the fourth pass on its exception goes
    // to the caller; passes skipped because the port was taken count too.
    for (int attempt = 0;; ++attempt) {
        port_ = e2e::UnusedPort();
        if (Listening(port_))
            continue;
        if (step.gateway.empty() || step.kind != Step::Client)
            break;
        std::vector<std::string> args = {"--port", std::to_string(port_)};
        args.insert(args.end(), step.gatewayArgs.begin(), step.gatewayArgs.end());
        try {
            gateway = std::make_unique<e2e::Gateway>(dir_, step.gateway, args);
            break;
        } catch (const std::exception&) {
            if (attempt >= 3)
                throw;
        }
    }
    std::string roots;
    for (const std::string& root : this->roots())
        roots += (roots.empty() ? "" : ":") + root;
    // Everything set below for the client is listed here, to be unset once it has started. The
    // gateway is constructed earlier and so does not inherit these values.
    const char* kEnvironment[] = {"LD_PRELOAD",      "QM_CRASH_DIRS", "QM_CRASH_PORTS",
                                  "QM_CRASH_TRACE",  "QM_CRASH_AT",   "QM_CRASH_AT_OP",
                                  "QM_CRASH_FAULTS", "NOTIFY_SOCKET"};
    if (ShimPath() != nullptr) {
        setenv("LD_PRELOAD", ShimPath(), 1);
        setenv("QM_CRASH_DIRS", roots.c_str(), 1);
        setenv("QM_CRASH_PORTS", std::to_string(port_).c_str(), 1);
        setenv("QM_CRASH_TRACE", trace.c_str(), 1);
        setenv("QM_CRASH_AT", std::to_string(crashAt).c_str(), 1);
        setenv("QM_CRASH_AT_OP", step.crashAtOp.c_str(), 1);
        setenv("QM_CRASH_FAULTS", faults.c_str(), 1);
    }
    // The client tells when its start-up is over; the shim marks it.
    setenv("NOTIFY_SOCKET", meta("notify").c_str(), 1);
    const std::string log = meta("client.log");
    std::unique_ptr<e2e::Process> client;
    if (step.kind == Step::Resubmit) {
        fs::remove(meta("resubmit.out"), ignored);
        client = std::make_unique<e2e::Process>(
            std::vector<std::string>{e2e::ClientBin(), "--resubmit-interrupted", "--workdir",
                                     dirs_.work, "-r", dirs_.in},
            dirs_.work, meta("resubmit.out"));
    } else {
        e2e::ClientOptions options;
        options.gateway = "127.0.0.1:" + std::to_string(port_);
        options.connectivity = internet_.address();
        // Forwarding every second; keep-alive (which forwarding needs on)
        // far apart, so that the number of operations does not depend on
        // how many passes the loop makes.
        options.keepAlive = step.forwarding ? 3600 : -1;
        options.forwardPeriod = 1;
        options.waitTimeout = 100;
        options.terminals = step.terminals;
        e2e::ClientDirs dirs = dirs_;
        if (step.outputBlocked)
            dirs.out = blocked_ + "/out";
        client = std::make_unique<e2e::Process>(e2e::ClientArgs(dirs, options, log), dirs_.work,
                                                meta("client.out"));
    }
    // The client has its copy of the environment by now; processes started later, such as the one
    // in Status, must not run under the shim.
    for (const char* name : kEnvironment)
        unsetenv(name);

    if (step.kind == Step::Resubmit) {
        result.exit = client->Wait(20s);
        const std::string said = ReadFile(meta("resubmit.out"));
        // Both kinds of step leave their output in client.out.
        WriteFile(meta("client.out"), said);
        // Run again after a crash, it finds nothing left to put back and
        // says so (exit 1): that is no fault. A request it refuses is.
        if (result.exit == 1 && said.find("not resubmitted") == std::string::npos &&
            said.find("no interrupted request") != std::string::npos) {
            result.exit = 0;
        }
        for (const std::string& name : e2e::RequestFiles(dirs_.in))
            result.resubmitted.insert(name);
    } else {
        const auto start = std::chrono::steady_clock::now();
        const auto least = start + std::chrono::milliseconds(step.minMs);
        // A run to be killed waits for its kill; when it comes to quiet
        // without it a while, it took another path than the recording.
        const auto most = start + (crashAt > 0 ? 30s : 15s);
        std::optional<std::chrono::steady_clock::time_point> ready;
        size_t nextEvent = 0;
        bool stopAsked = false;
        for (;;) {
            std::this_thread::sleep_for(20ms);
            if (!client->Running())
                break;
            auto now = std::chrono::steady_clock::now();
            // The trace is searched only until the mark is found; event times count from the pass
            // that saw it, not from the start of the client.
            if (!ready && ReadFile(trace).find("\tmark\tready\t") != std::string::npos)
                ready = now;
            // Fires every event already due, in order. With the mark seen at 240 ms, an event with
            // afterReadyMs 500 fires on the first pass from 740 ms on. Only the next event is
            // looked at, so a late one placed first would hold back the others.
            while (ready && nextEvent < step.events.size() &&
                   now >= *ready + std::chrono::milliseconds(step.events[nextEvent].afterReadyMs)) {
                const StepEvent& event = step.events[nextEvent++];
                // New faults come before the event's requests, so the client meets those requests
                // with the faults in place. An empty text clears the faults, while no value leaves
                // them as they are.
                if (event.faults)
                    setFaults(*event.faults);
                for (int reference : event.drop) {
                    if (dropped.count(reference) == 0 && result.dropped.count(reference) == 0) {
                        Drop(reference, trace);
                        result.dropped.insert(reference);
                    }
                }
            }
            const bool eventsDone = nextEvent == step.events.size();
            // Also ends a run whose client never reports ready while events are still waiting.
            if (now >= most) {
                result.quiet = false;
                break;
            }
            if (crashAt > 0) {
                if (stopAfter > 0 && !stopAsked && eventsDone &&
                    OperationsDone(trace) >= stopAfter) {
                    WriteFile(dirs_.in + "/QUELMARINSTOP.tmp", "");
                    stopAsked = true;
                }
                // Counted from the start of the run: with minMs 1400 and the default grace of 3 s,
                // a run that misses its kill is given up from 4400 ms on, once it is quiet.
                if (eventsDone && now >= least + killGrace && Quiet(step))
                    break;
            } else if (now >= least && eventsDone && Quiet(step)) {
                break;
            }
        }
        // Must be read before StopClient, as the client's work on stopping adds operations of its
        // own.
        if (client->Running() && !stopAsked)
            result.stopAfter = OperationsDone(trace);
        result.exit = client->Running() ? e2e::StopClient(*client, dirs_) : client->Wait(0ms);
        // A client killed before it took the stop file leaves it behind, and the next run would
        // find it in the input.
        fs::remove(dirs_.in + "/QUELMARINSTOP.tmp", ignored);
    }
    fs::remove(faults, ignored);
    if (gateway) {
        gateway->Stop();
        for (const auto& packet : gateway->Packets()) {
            if (packet.type != 0)
                result.packets.push_back(packet.tran);
        }
    }
    result.trace = ReadTrace(trace, 0);
    fs::remove(trace, ignored);
    return result;
}

// Each check that fails means work is left; the step's flags drop the checks that its scenario can
// never meet.
bool Bench::Quiet(const Step& step) const {
    if (!e2e::RequestFiles(dirs_.in).empty())
        return false;
    if (!step.journalMayStayOpen && !ReadFile(dirs_.work + "/quelmarin.enproceso").empty())
        return false;
    if (!step.outputBlocked && !KeptResponses(dirs_.work).empty())
        return false;
    // Only an approving gateway is expected to empty the queue; under other scenarios the file may
    // stay.
    if (step.forwarding && step.gateway == "approve" && Exists(dirs_.work + "/trxautoresp.txt")) {
        return false;
    }
    return true;
}

std::string Bench::Listing() const {
    std::string text;
    for (const std::string& top : roots()) {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(top, ignored); it != fs::end(it); ++it) {
            text += "    " + fs::relative(it->path(), base_).string();
            if (it->is_regular_file())
                text += " (" + std::to_string(it->file_size()) + " bytes)";
            text += "\n";
        }
    }
    return text;
}

std::string Bench::Contents(const std::function<bool(const std::string&)>& leaveOut) const {
    std::string text;
    for (const std::string& top : roots()) {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(top, ignored); it != fs::end(it); ++it) {
            // Leaving out a directory drops only its own line; the entries below it are still
            // visited and asked about one by one.
            if (leaveOut(it->path().string()))
                continue;
            text += it->path().string() + "\n";
            if (it->is_regular_file())
                text += ReadFile(it->path().string()) + "\n";
        }
    }
    return text;
}

std::pair<int, std::string> Bench::Status() {
    e2e::Process status(
        {e2e::ClientBin(), "--status", "--json", "--workdir", dirs_.work, "-r", dirs_.in}, "",
        meta("status.out"));
    int exit = status.Wait(20s);
    std::string out = ReadFile(meta("status.out"));
    std::error_code ignored;
    fs::remove(meta("status.out"), ignored);
    return {exit, out};
}

}  // namespace crash
