// The crash explorer's scenarios, persistence model and promise checks.
//
// Persistence model (what a power cut at point k leaves on disk):
//  - File data: as of the file's last fsync or fdatasync before k; a file
//    never synced is empty. A write or truncation after it is lost whole.
//  - Directory entries (create, mkdir, rename, link, unlink, rmdir): durable
//    once the file system journals them, that is once any fsync, fdatasync or
//    directory fsync on the SAME file system (device) completes after them:
//    a journaled file system (ext4, xfs) commits metadata in order, and every
//    sync commits what came before. A change not yet committed may or may
//    not survive: the explorer builds a state for each prefix of the
//    uncommitted changes (in order, none to all), and, where they span two
//    file systems, one with every change of each file system lost and the
//    rest kept, and the converse. A directory on another file system (the
//    tmpfs scenario) is therefore a durability domain of its own.
//  - What the model does not cover is listed in docs/reliability.md.
//
// A kill at point k: the client gets SIGKILL from the shim just before
// operation k; everything before it stays (the page cache outlives the
// process).
#include "crash/explorer.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e/reliability.h"

namespace crash {

using e2e::Exists;
using e2e::ReadFile;
using e2e::WriteFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* ModeName(Mode mode) {
    return mode == Mode::Kill ? "kill" : "power cut";
}

std::string TraceOp::Describe() const {
    std::string text = "step " + std::to_string(step) + " op " + std::to_string(local) + " " +
                       kind + (ok ? "" : " (failed)");
    if (kind == "send") {
        std::string shown = data.size() > 10 ? data.substr(10) : data;
        if (shown.size() > 90)
            shown = shown.substr(0, 90) + "...";
        return text + " to the gateway: " + shown;
    }
    auto base = [](const std::string& path) {
        size_t slash = path.rfind('/', path.rfind('/') - 1);
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    text += " " + base(path);
    if (!path2.empty())
        text += " -> " + base(path2);
    if (kind == "write")
        text += " " + std::to_string(data.size()) + " bytes at " + std::to_string(offset);
    if (kind == "resize")
        text += " to " + std::to_string(offset);
    return text;
}

bool IsForwardingSend(const TraceOp& op) {
    static const std::regex own("G52=[GI][0-9]{11}\\|");
    return op.kind == "send" && op.ok && std::regex_search(op.data, own);
}

bool PathEndsWith(const TraceOp& op, const std::string& suffix) {
    for (const std::string* path : {&op.path, &op.path2}) {
        if (path->size() >= suffix.size() &&
            path->compare(path->size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

const char* ShimPath() {
#ifdef QUELMARIN_CRASH_SHIM
    return QUELMARIN_CRASH_SHIM;
#else
    return nullptr;
#endif
}

// ---------------------------------------------------------------- scenarios

struct Step {
    enum Kind { Client, Resubmit } kind = Client;
    std::string gateway;  // simulator scenario; empty: nothing listens
    std::vector<std::string> gatewayArgs;
    bool forwarding = false;     // keep-alive and forwarding every second
    bool outputBlocked = false;  // -o below a regular file
    int minMs = 300;             // least time before quiet counts
    std::string crashAtKind;     // setup only: killed before the first such operation
};

struct Scenario {
    std::string name;
    std::vector<int> requests;  // references; the files are "r<n>.xml"
    std::vector<Step> setup;    // run before the snapshot, not explored
    std::vector<Step> steps;    // explored
    bool inputOnTmpfs = false;
    // The last step forwards to an accepting gateway: every own number must
    // have reached it by then.
    bool endsForwarded = false;
};

Step ClientStep(const std::string& gateway, bool forwarding = false) {
    Step step;
    step.gateway = gateway;
    step.forwarding = forwarding;
    step.minMs = forwarding ? 1400 : 300;
    return step;
}

std::vector<Scenario> AllScenarios() {
    std::vector<Scenario> all;
    {
        Scenario s{"approve", {1}, {}, {ClientStep("approve")}, false, false};
        all.push_back(s);
    }
    {
        // Automatic answers, then the queue forwarded once the gateway is back.
        Scenario s{"gateway-down", {1, 2}, {}, {ClientStep(""), ClientStep("approve", true)},
                   false,          true};
        all.push_back(s);
    }
    {
        // Three queued records forwarded through a gateway 100 ms slow.
        Step forward = ClientStep("approve", true);
        forward.gatewayArgs = {"--delay", "100"};
        Scenario s{"forward-accept", {1, 2, 3}, {ClientStep("")}, {forward}, false, true};
        all.push_back(s);
    }
    {
        Step refuse = ClientStep("refuse", true);
        refuse.minMs = 1500;
        Scenario s{"forward-refuse",
                   {1, 2},
                   {ClientStep("")},
                   {refuse, ClientStep("approve", true)},
                   false,
                   true};
        all.push_back(s);
    }
    {
        Step blocked = ClientStep("approve");
        blocked.outputBlocked = true;
        Scenario s{"kept-response", {1}, {}, {blocked, ClientStep("approve")}, false, false};
        all.push_back(s);
    }
    {
        // A request left interrupted (killed before its send), reported at the
        // next start, put back by a person, answered.
        Step killed = ClientStep("approve");
        killed.crashAtKind = "send";
        Step resubmit;
        resubmit.kind = Step::Resubmit;
        Scenario s{"resubmit", {1},
                   {killed},   {ClientStep("approve"), resubmit, ClientStep("approve")},
                   false,      false};
        all.push_back(s);
    }
    {
        Scenario s{"input-tmpfs", {1}, {}, {ClientStep("approve")}, true, false};
        all.push_back(s);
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

// ------------------------------------------------------------------- traces

std::string Unhex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    }
    return bytes;
}

std::vector<TraceOp> ReadTrace(const std::string& path, int step) {
    std::vector<TraceOp> ops;
    std::istringstream lines(Exists(path) ? ReadFile(path) : "");
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (f.size() != 10)
            continue;  // a line cut by the kill
        TraceOp op;
        op.step = step;
        op.local = atol(f[0].c_str());
        op.ok = f[2] == "ok";
        op.kind = f[3];
        op.dev = strtoull(f[4].c_str(), nullptr, 10);
        op.ino = strtoull(f[5].c_str(), nullptr, 10);
        op.path = f[6];
        op.path2 = f[7];
        op.offset = atoll(f[8].c_str());
        op.data = Unhex(f[9]);
        ops.push_back(op);
    }
    std::sort(ops.begin(), ops.end(),
              [](const TraceOp& a, const TraceOp& b) { return a.local < b.local; });
    return ops;
}

// ------------------------------------------------------- persistence model

struct Node {
    bool dir = false;
    std::string current;  // what a reader sees now
    std::string durable;  // as of the last sync
};
using NodePtr = std::shared_ptr<Node>;

struct DirChange {
    const TraceOp* op;
    NodePtr node;
    bool committed = false;
};

// The durable state at a point: the snapshot's tree with the committed
// directory changes applied, plus the choice of uncommitted ones.
class Model {
  public:
    Model(const std::vector<std::string>& roots, const std::string& snapshotRoot,
          const std::string& liveRoot)
        : roots_(roots) {
        // The snapshot holds the live tree as it was; inodes are the live ones
        // (read before the scenario ran), recorded in the snapshot's index.
        std::istringstream index(ReadFile(snapshotRoot + "/index"));
        std::string line;
        while (std::getline(index, line)) {
            std::istringstream fields(line);
            std::string kind, relative;
            unsigned long long dev = 0, ino = 0;
            fields >> kind >> dev >> ino;
            std::getline(fields, relative);
            relative.erase(0, 1);
            auto node = std::make_shared<Node>();
            node->dir = kind == "d";
            if (!node->dir) {
                node->current = node->durable = ReadFile(snapshotRoot + "/tree/" + relative);
            }
            nodes_[{dev, ino}] = node;
            base_[liveRoot + "/" + relative] = node;
        }
    }

    void Apply(const TraceOp& op) {
        if (!op.ok || op.kind == "send")
            return;
        Key key{op.dev, op.ino};
        if (op.kind == "create" || op.kind == "mkdir") {
            auto node = std::make_shared<Node>();
            node->dir = op.kind == "mkdir";
            nodes_[key] = node;
            changes_.push_back({&op, node});
        } else if (op.kind == "rename" || op.kind == "link" || op.kind == "unlink" ||
                   op.kind == "rmdir") {
            changes_.push_back({&op, node(key)});
        } else if (op.kind == "trunc") {
            node(key)->current.clear();
        } else if (op.kind == "write") {
            std::string& data = node(key)->current;
            size_t end = static_cast<size_t>(op.offset) + op.data.size();
            if (data.size() < end)
                data.resize(end, '\0');
            data.replace(static_cast<size_t>(op.offset), op.data.size(), op.data);
        } else if (op.kind == "resize") {
            node(key)->current.resize(static_cast<size_t>(op.offset), '\0');
        } else if (op.kind == "fsync" || op.kind == "dsync" || op.kind == "dirsync") {
            if (op.kind != "dirsync") {
                NodePtr n = node(key);
                n->durable = n->current;
            }
            for (DirChange& change : changes_) {
                if (change.op->dev == op.dev)
                    change.committed = true;
            }
        }
    }

    // The uncommitted directory changes, in order.
    std::vector<int> Uncommitted() const {
        std::vector<int> open;
        for (size_t i = 0; i < changes_.size(); ++i) {
            if (!changes_[i].committed)
                open.push_back(static_cast<int>(i));
        }
        return open;
    }

    // The choices of surviving uncommitted changes to build, each a set of
    // change indexes.
    std::vector<std::set<int>> Choices() const {
        std::vector<int> open = Uncommitted();
        std::vector<std::set<int>> choices;
        for (size_t j = 0; j <= open.size(); ++j) {
            choices.emplace_back(open.begin(), open.begin() + static_cast<long>(j));
        }
        std::set<unsigned long long> devices;
        for (int i : open)
            devices.insert(changes_[static_cast<size_t>(i)].op->dev);
        if (devices.size() > 1) {
            for (unsigned long long dev : devices) {
                std::set<int> only, without;
                for (int i : open) {
                    (changes_[static_cast<size_t>(i)].op->dev == dev ? only : without).insert(i);
                }
                choices.push_back(only);
                choices.push_back(without);
            }
        }
        return choices;
    }

    // Path -> node of the durable tree with the chosen uncommitted changes.
    std::map<std::string, NodePtr> Tree(const std::set<int>& surviving) const {
        std::map<std::string, NodePtr> tree = base_;
        for (size_t i = 0; i < changes_.size(); ++i) {
            const DirChange& change = changes_[i];
            if (!change.committed && surviving.count(static_cast<int>(i)) == 0)
                continue;
            const TraceOp& op = *change.op;
            if (op.kind == "create" || op.kind == "mkdir") {
                tree[op.path] = change.node;
            } else if (op.kind == "rename") {
                auto from = tree.find(op.path);
                if (from == tree.end())
                    continue;  // its creation did not survive
                NodePtr moved = from->second;
                tree.erase(from);
                tree[op.path2] = moved;
            } else if (op.kind == "link") {
                auto from = tree.find(op.path);
                if (from != tree.end())
                    tree[op.path2] = from->second;
            } else if (op.kind == "unlink" || op.kind == "rmdir") {
                tree.erase(op.path);
            }
        }
        return tree;
    }

    // Writes the durable tree into the live directories (emptied first).
    void Build(const std::set<int>& surviving) const {
        std::map<std::string, NodePtr> tree = Tree(surviving);
        for (const std::string& root : roots_) {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(root, ignored)) {
                fs::remove_all(entry.path(), ignored);
            }
        }
        for (const auto& [path, node] : tree) {  // parents sort before children
            bool inRoot = false;
            for (const std::string& root : roots_) {
                inRoot = inRoot || (path.compare(0, root.size() + 1, root + "/") == 0);
            }
            if (!inRoot || !fs::is_directory(fs::path(path).parent_path()))
                continue;
            if (node->dir) {
                fs::create_directory(path);
            } else {
                WriteFile(path, node->durable);
            }
        }
    }

    std::string Describe(const std::set<int>& surviving) const {
        std::vector<int> open = Uncommitted();
        if (open.empty())
            return "no uncommitted directory change";
        std::string text;
        for (int i : open) {
            const TraceOp& op = *changes_[static_cast<size_t>(i)].op;
            text += (text.empty() ? "" : ", ") + op.kind + " " +
                    fs::path(op.path).filename().string() +
                    (surviving.count(i) ? " kept" : " lost");
        }
        return text;
    }

  private:
    using Key = std::pair<unsigned long long, unsigned long long>;
    NodePtr node(const Key& key) {
        NodePtr& n = nodes_[key];
        if (!n)
            n = std::make_shared<Node>();
        return n;
    }
    std::vector<std::string> roots_;
    std::map<Key, NodePtr> nodes_;
    std::map<std::string, NodePtr> base_;
    std::vector<DirChange> changes_;
};

// --------------------------------------------------------------- a run

// The responses kept in the working directory (a killed client's temporary
// files there are none).
std::vector<std::string> KeptResponses(const std::string& work) {
    std::vector<std::string> kept;
    for (const std::string& name : e2e::ListDir(work + "/quelmarin-pendientes")) {
        if (name.find(".tmp.") == std::string::npos)
            kept.push_back(name);
    }
    return kept;
}

// The directories of one scenario and the processes run on them.
class Bench {
  public:
    explicit Bench(const Scenario& scenario) : scenario_(scenario), dirs_(dir_) {
        meta_ = dir_.sub("meta", true);
        blocked_ = dir_.sub("blocker");
        WriteFile(blocked_, "");  // -o below a regular file: not writable
        if (scenario.inputOnTmpfs) {
            if (mount("tmpfs", dirs_.in.c_str(), "tmpfs", 0, "size=1m") != 0) {
                throw std::runtime_error(std::string("mounting a tmpfs: ") + strerror(errno));
            }
            mounted_ = true;
        }
        for (std::string* d : {&dirs_.in, &dirs_.out, &dirs_.backup, &dirs_.work}) {
            *d = fs::canonical(*d).string();
        }
        base_ = fs::canonical(dir_.path()).string();
        port_ = e2e::UnusedPort();
    }
    ~Bench() {
        if (mounted_)
            umount2(dirs_.in.c_str(), MNT_DETACH);
    }

    const e2e::ClientDirs& dirs() const { return dirs_; }
    std::vector<std::string> roots() const {
        return {dirs_.in, dirs_.out, dirs_.backup, dirs_.work};
    }
    std::string meta(const std::string& name) const { return meta_ + "/" + name; }

    // Copies the directories (and the inode of each entry) into the snapshot.
    void Snapshot() {
        std::string index;
        std::error_code ignored;
        fs::remove_all(meta("snapshot"), ignored);
        const std::string& base = base_;
        for (const std::string& root : roots()) {
            for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
                struct stat st {};
                if (lstat(it->path().c_str(), &st) != 0)
                    continue;
                std::string relative = fs::relative(it->path(), base).string();
                fs::path copy = fs::path(meta("snapshot/tree")) / relative;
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
        fs::create_directories(meta("snapshot"));
        WriteFile(meta("snapshot/index"), index);
    }

    // Puts the directories back as the snapshot holds them.
    void Restore() {
        std::error_code ignored;
        fs::remove(meta("client.out"), ignored);
        for (const std::string& root : roots()) {
            for (const auto& entry : fs::directory_iterator(root, ignored)) {
                fs::remove_all(entry.path(), ignored);
            }
            std::string relative = fs::relative(root, base_).string();
            fs::path copy = fs::path(meta("snapshot/tree")) / relative;
            for (const auto& entry : fs::directory_iterator(copy, ignored)) {
                fs::copy(entry.path(), fs::path(root) / entry.path().filename(),
                         fs::copy_options::recursive);
            }
        }
    }

    Model MakeModel() const { return Model(roots(), meta("snapshot"), base_); }

    struct StepResult {
        int exit = 0;
        bool quiet = true;
        std::vector<std::string> packets;  // every packet the gateway received
        std::set<std::string> resubmitted;
    };

    // Runs one step. `trace`: the shim's trace file ("" for none); `crashAt`:
    // kill before that operation (0: never).
    StepResult Run(const Step& step, const std::string& trace, long crashAt) {
        StepResult result;
        std::unique_ptr<e2e::Gateway> gateway;
        if (!step.gateway.empty()) {
            std::vector<std::string> args = {"--port", std::to_string(port_)};
            args.insert(args.end(), step.gatewayArgs.begin(), step.gatewayArgs.end());
            gateway = std::make_unique<e2e::Gateway>(dir_, step.gateway, args);
        }
        std::string roots;
        for (const std::string& root : this->roots())
            roots += (roots.empty() ? "" : ":") + root;
        const bool shimmed =
            ShimPath() != nullptr && (!trace.empty() || crashAt > 0 || !step.crashAtKind.empty());
        if (shimmed) {
            setenv("LD_PRELOAD", ShimPath(), 1);
            setenv("QM_CRASH_DIRS", roots.c_str(), 1);
            setenv("QM_CRASH_PORTS", std::to_string(port_).c_str(), 1);
            setenv("QM_CRASH_TRACE", trace.empty() ? "/dev/null" : trace.c_str(), 1);
            setenv("QM_CRASH_AT", std::to_string(crashAt).c_str(), 1);
            setenv("QM_CRASH_AT_OP", step.crashAtKind.c_str(), 1);
        }
        const std::string log = meta("client.log");
        std::unique_ptr<e2e::Process> client;
        if (step.kind == Step::Resubmit) {
            std::error_code ignored;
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
            e2e::ClientDirs dirs = dirs_;
            if (step.outputBlocked)
                dirs.out = blocked_ + "/out";
            client = std::make_unique<e2e::Process>(e2e::ClientArgs(dirs, options, log), dirs_.work,
                                                    meta("client.out"));
        }
        for (const char* name : {"LD_PRELOAD", "QM_CRASH_DIRS", "QM_CRASH_PORTS", "QM_CRASH_TRACE",
                                 "QM_CRASH_AT", "QM_CRASH_AT_OP"}) {
            unsetenv(name);
        }
        if (step.kind == Step::Resubmit) {
            result.exit = client->Wait(20s);
            const std::string said = ReadFile(meta("resubmit.out"));
            WriteFile(meta("client.out"), ReadFile(meta("client.out")) + said);
            // Run again after a crash, it finds nothing left to put back and
            // says so (exit 1): that is no fault. A request it refuses is.
            if (result.exit == 1 && said.find("not resubmitted") == std::string::npos &&
                said.find("no interrupted request") != std::string::npos) {
                result.exit = 0;
            }
            for (int reference : scenario_.requests) {
                std::string name = "r" + std::to_string(reference) + ".xml";
                if (Exists(dirs_.in + "/" + name))
                    result.resubmitted.insert(name);
            }
        } else {
            const auto start = std::chrono::steady_clock::now();
            const auto least = start + std::chrono::milliseconds(step.minMs);
            const auto most = start + 15s;
            for (;;) {
                std::this_thread::sleep_for(20ms);
                if (!client->Running())
                    break;
                auto now = std::chrono::steady_clock::now();
                if (now >= most) {
                    result.quiet = false;
                    break;
                }
                if (now >= least && Quiet(step))
                    break;
            }
            result.exit = client->Running() ? e2e::StopClient(*client, dirs_) : client->Wait(0ms);
            std::error_code ignored;
            fs::remove(dirs_.in + "/QUELMARINSTOP.tmp", ignored);
        }
        if (gateway) {
            gateway->Stop();
            for (const auto& packet : gateway->Packets()) {
                if (packet.type != 0)
                    result.packets.push_back(packet.tran);
            }
        }
        return result;
    }

    // Quiet: no request waits, nothing is in hand; responses kept are
    // delivered where the output can take them, and an accepting gateway has
    // taken the queue.
    bool Quiet(const Step& step) const {
        if (!e2e::RequestFiles(dirs_.in).empty())
            return false;
        if (!ReadFile(dirs_.work + "/quelmarin.enproceso").empty())
            return false;
        if (!step.outputBlocked && !KeptResponses(dirs_.work).empty())
            return false;
        if (step.forwarding && step.gateway == "approve" &&
            Exists(dirs_.work + "/trxautoresp.txt")) {
            return false;
        }
        return true;
    }

    void DropRequests() {
        for (int reference : scenario_.requests) {
            e2e::DropFile(dirs_.in + "/r" + std::to_string(reference) + ".xml",
                          e2e::RequestDocument(reference));
        }
    }

    // --status --json on the directories: its exit status and output.
    std::pair<int, std::string> Status() {
        e2e::Process status(
            {e2e::ClientBin(), "--status", "--json", "--workdir", dirs_.work, "-r", dirs_.in}, "",
            meta("status.out"));
        int exit = status.Wait(20s);
        std::string out = ReadFile(meta("status.out"));
        std::error_code ignored;
        fs::remove(meta("status.out"), ignored);
        return {exit, out};
    }

  private:
    const Scenario& scenario_;
    e2e::TempDir dir_;
    e2e::ClientDirs dirs_;
    e2e::LoopbackListener internet_;
    std::string base_;  // dir_, its symbolic links resolved, as the shim sees it
    std::string meta_;
    std::string blocked_;
    int port_ = 0;
    bool mounted_ = false;
};

// ------------------------------------------------------------- promises

// What happened in one explored history, for the checks.
struct History {
    Mode mode = Mode::Kill;
    int point = -1;  // -1: the recording, no crash
    int state = 0;
    // Packets the gateway received, by step; for a power cut those before the
    // point come from the recorded trace.
    std::map<int, std::vector<std::string>> packets;
    std::map<std::string, int> resubmissions;
    std::vector<int> exits;  // exit status of each run that was not the crashed one
    std::vector<std::string> notes;
};

int CountSubstring(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<Violation> Check(const Scenario& scenario, Bench& bench, const History& history,
                             const std::vector<TraceOp>& trace) {
    std::vector<Violation> found;
    auto fail = [&](int promise, const std::string& what) {
        found.push_back({scenario.name, history.mode, history.point, history.state, promise, what});
    };
    const e2e::ClientDirs& dirs = bench.dirs();
    static const std::regex own("G52=([GI][0-9]{11})\\|");

    // Interrupted: the in-flight record and quelmarin.interrumpidas.
    const std::string inFlight = ReadFile(dirs.work + "/quelmarin.enproceso");
    const std::string kept = ReadFile(dirs.work + "/quelmarin.interrumpidas");
    std::map<std::string, int> listed;
    {
        std::istringstream lines(kept);
        std::string line;
        while (std::getline(lines, line))
            ++listed[line.substr(0, line.find('\t'))];
    }
    const std::vector<std::string> pending = KeptResponses(dirs.work);

    std::map<std::string, std::string> numberOwner;  // own number -> request
    for (int reference : scenario.requests) {
        const std::string name = "r" + std::to_string(reference) + ".xml";
        std::vector<std::string> responses;
        if (Exists(dirs.out + "/" + name))
            responses.push_back(dirs.out + "/" + name);
        for (const std::string& file : pending) {
            if (file.size() > name.size() + 1 &&
                file.compare(file.size() - name.size() - 1, std::string::npos, "-" + name) == 0) {
                responses.push_back(dirs.work + "/quelmarin-pendientes/" + file);
            }
        }
        const bool interrupted =
            listed.count(name) != 0 || inFlight.find(name) != std::string::npos;
        // 1. answered once, or listed interrupted; never both, never neither.
        if (!responses.empty() && interrupted) {
            fail(kAnsweredOnce, name + " has a response and is listed as interrupted");
        }
        if (responses.empty() && !interrupted) {
            fail(kAnsweredOnce, name + (Exists(dirs.in + "/" + name)
                                            ? " is still waiting in the input directory"
                                            : " has neither a response nor an interrupted report"));
        }
        if (responses.size() > 1)
            fail(kAnsweredOnce, name + " was answered twice (output and kept)");
        if (listed[name] > 1)
            fail(kAnsweredOnce, name + " is listed as interrupted twice");

        // 2. at most once to the gateway, but after a resubmission.
        int sent = 0;
        const std::string field = "|G52=" + std::to_string(reference) + "|";
        for (const auto& [step, packets] : history.packets) {
            for (const std::string& packet : packets) {
                if (packet.find(field) != std::string::npos && !std::regex_search(packet, own)) {
                    ++sent;
                }
            }
        }
        int allowed = 1;
        if (auto it = history.resubmissions.find(name); it != history.resubmissions.end()) {
            allowed += it->second;
        }
        if (sent > allowed) {
            fail(kSentOnce, name + " reached the gateway " + std::to_string(sent) + " times (" +
                                std::to_string(allowed - 1) + " resubmission(s))");
        }

        // 4. every response whole, of its own request.
        for (const std::string& path : responses) {
            e2e::Response response = e2e::ReadResponse(path);
            if (!response.parsed || response.reference != std::to_string(reference)) {
                fail(kNoLostResponse,
                     path.substr(path.rfind('/') + 1) + " is not a whole response to " + name);
            } else if (e2e::IsAutomaticNumber(response.answer)) {
                auto [it, fresh] = numberOwner.emplace(response.answer, name);
                if (!fresh) {
                    fail(kNumbers, response.answer + " given to " + it->second + " and " + name);
                }
            }
        }
    }
    // 4. kept responses delivered once the output takes them.
    if (!scenario.steps.back().outputBlocked && !pending.empty()) {
        fail(kNoLostResponse, std::to_string(pending.size()) +
                                  " response(s) still kept with the output directory usable");
    }

    // 3. own numbers: in a response, forwarded, re-sent only across the crash.
    std::map<std::string, int> forwarded, forwardedAccepting;
    for (const auto& [step, packets] : history.packets) {
        const bool accepting = scenario.steps[static_cast<size_t>(step)].gateway == "approve";
        for (const std::string& packet : packets) {
            std::smatch match;
            if (std::regex_search(packet, match, own)) {
                ++forwarded[match[1]];
                if (accepting)
                    ++forwardedAccepting[match[1]];
            }
        }
    }
    std::string lastSent;  // the number whose send the crash may have fallen after
    if (history.point >= 0) {
        for (int i = 0; i < history.point && i < static_cast<int>(trace.size()); ++i) {
            std::smatch match;
            if (IsForwardingSend(trace[static_cast<size_t>(i)]) &&
                std::regex_search(trace[static_cast<size_t>(i)].data, match, own)) {
                lastSent = match[1];
            }
        }
    }
    for (const auto& [number, count] : forwarded) {
        if (numberOwner.count(number) == 0) {
            fail(kNumbers, number + " reached the gateway but is in no response the pharmacy has");
        }
    }
    for (const auto& [number, count] : forwardedAccepting) {
        const int allowed = number == lastSent ? 2 : 1;
        if (count > allowed) {
            fail(kNumbers, number + " forwarded " + std::to_string(count) +
                               " times to an accepting gateway" +
                               (history.point >= 0
                                    ? " (last sent before the crash: " +
                                          (lastSent.empty() ? std::string("none") : lastSent) + ")"
                                    : ""));
        }
    }
    if (scenario.endsForwarded) {
        for (const auto& [number, owner] : numberOwner) {
            if (forwarded.count(number) == 0) {
                fail(kNumbers, number + " (" + owner + ") never reached the gateway");
            }
        }
    }

    // 5. every run started and stopped cleanly; --status tells the state.
    for (int exit : history.exits) {
        if (exit != 0)
            fail(kRestarts, "a run ended with status " + std::to_string(exit));
    }
    for (const std::string& note : history.notes)
        fail(kRestarts, note);
    auto [statusExit, status] = bench.Status();
    std::smatch match;
    int records = 0;
    {
        std::istringstream queue(ReadFile(dirs.work + "/trxautoresp.txt"));
        std::string line;
        while (std::getline(queue, line))
            records += line.empty() ? 0 : 1;
    }
    if (statusExit != 0 && statusExit != 1) {
        fail(kRestarts, "--status exited with " + std::to_string(statusExit));
    } else if (!std::regex_search(status, match, std::regex("\"records\":([0-9]+)")) ||
               atoi(match[1].str().c_str()) != records) {
        fail(kRestarts, "--status does not count the " + std::to_string(records) +
                            " queued record(s): " + status.substr(0, 200));
    } else {
        size_t at = status.find("\"interrupted_kept\":[");
        size_t end = status.find(']', at);
        int reported =
            at == std::string::npos ? -1 : CountSubstring(status.substr(at, end - at), "\"name\":");
        int kept = 0;
        for (const auto& [name, count] : listed)
            kept += count;
        if (reported != kept) {
            fail(kRestarts, "--status reports " + std::to_string(reported) +
                                " interrupted request(s), the file lists " + std::to_string(kept));
        } else if (kept > 0 && statusExit != 1) {
            fail(kRestarts, "--status exits 0 with interrupted requests listed");
        }
    }
    return found;
}

// Runs one scenario's setup: the requests, the steps not explored.
void Prepare(const Scenario& scenario, Bench& bench) {
    bench.DropRequests();
    for (const Step& step : scenario.setup)
        bench.Run(step, "", 0);
}

}  // namespace

std::vector<std::string> ScenarioNames() {
    std::vector<std::string> names;
    for (const Scenario& s : AllScenarios())
        names.push_back(s.name);
    return names;
}

std::optional<std::string> CannotRun(const std::string& scenario) {
    if (ShimPath() == nullptr) {
        return "the preload shim is not built here (sanitizer or non-Linux build)";
    }
    if (FindScenario(scenario).inputOnTmpfs && geteuid() != 0) {
        return "mounting a tmpfs in a private mount namespace needs root";
    }
    return std::nullopt;
}

namespace {

Figures ExploreHere(const Scenario& scenario, const ExploreOptions& options,
                    std::vector<TraceOp>* traceOut) {
    Figures figures;
    Bench bench(scenario);
    Prepare(scenario, bench);
    bench.Snapshot();

    // The recording.
    std::vector<TraceOp> trace;
    History recorded;
    std::map<int, std::set<std::string>> recordedResubmissions;
    for (size_t s = 0; s < scenario.steps.size(); ++s) {
        const std::string path = bench.meta("trace-" + std::to_string(s));
        auto result = bench.Run(scenario.steps[s], path, 0);
        recorded.exits.push_back(result.exit);
        recorded.packets[static_cast<int>(s)] = result.packets;
        for (const std::string& name : result.resubmitted)
            ++recorded.resubmissions[name];
        recordedResubmissions[static_cast<int>(s)] = result.resubmitted;
        auto ops = ReadTrace(path, static_cast<int>(s));
        trace.insert(trace.end(), ops.begin(), ops.end());
    }
    if (traceOut != nullptr)
        *traceOut = trace;
    for (Violation& v : Check(scenario, bench, recorded, trace)) {
        v.point = -1;
        figures.violations.push_back(v);
    }

    auto finish = [&](History& history, size_t fromStep) {
        for (size_t s = fromStep; s < scenario.steps.size(); ++s) {
            auto result = bench.Run(scenario.steps[s], "", 0);
            history.exits.push_back(result.exit);
            if (!result.quiet) {
                history.notes.push_back("step " + std::to_string(s) + " never came to quiet");
            }
            auto& packets = history.packets[static_cast<int>(s)];
            packets.insert(packets.end(), result.packets.begin(), result.packets.end());
            for (const std::string& name : result.resubmitted)
                ++history.resubmissions[name];
        }
        for (Violation& v : Check(scenario, bench, history, trace)) {
            if (getenv("QUELMARIN_CRASH_DEBUG") != nullptr) {
                std::string out = ReadFile(bench.meta("client.out"));
                printf("--- %s\n--- client output:\n%s\n", v.what.c_str(),
                       out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
            }
            figures.violations.push_back(v);
        }
        ++figures.states;
    };

    const int n = static_cast<int>(trace.size());
    for (int point : options.killPoints ? options.killPoints(trace) : std::vector<int>{}) {
        if (point < 0 || point >= n)
            continue;
        ++figures.points;
        const TraceOp& at = trace[static_cast<size_t>(point)];
        if (options.verbose)
            printf("  %s: kill before %s\n", scenario.name.c_str(), at.Describe().c_str());
        bench.Restore();
        History history;
        history.mode = Mode::Kill;
        history.point = point;
        for (int s = 0; s < at.step; ++s) {
            auto result = bench.Run(scenario.steps[static_cast<size_t>(s)], "", 0);
            history.exits.push_back(result.exit);
            history.packets[s] = result.packets;
            for (const std::string& name : result.resubmitted)
                ++history.resubmissions[name];
        }
        auto killed = bench.Run(scenario.steps[static_cast<size_t>(at.step)], "", at.local);
        history.packets[at.step] = killed.packets;
        for (const std::string& name : killed.resubmitted)
            ++history.resubmissions[name];
        if (killed.exit != -SIGKILL) {
            // The run took another path than the recording (timing) and never
            // reached the point: explored as a plain restart, and counted.
            ++figures.drifted;
        }
        finish(history, static_cast<size_t>(at.step));
    }

    for (int point : options.powerPoints ? options.powerPoints(trace) : std::vector<int>{}) {
        if (point < 0 || point > n)
            continue;
        ++figures.points;
        Model model = bench.MakeModel();
        for (int i = 0; i < point; ++i)
            model.Apply(trace[static_cast<size_t>(i)]);
        const int step = point < n ? trace[static_cast<size_t>(point)].step
                                   : static_cast<int>(scenario.steps.size()) - 1;
        std::set<std::string> built;
        int state = 0;
        for (const std::set<int>& choice : model.Choices()) {
            std::string key;
            for (const auto& [path, node] : model.Tree(choice)) {
                key += path + "\n" + (node->dir ? "/" : node->durable) + "\n";
            }
            if (!built.insert(key).second)
                continue;
            ++state;
            if (options.verbose) {
                printf("  %s: power cut before %s, state %d: %s\n", scenario.name.c_str(),
                       point < n ? trace[static_cast<size_t>(point)].Describe().c_str() : "the end",
                       state, model.Describe(choice).c_str());
            }
            std::error_code ignored;
            fs::remove(bench.meta("client.out"), ignored);
            model.Build(choice);
            History history;
            history.mode = Mode::PowerCut;
            history.point = point;
            history.state = state;
            for (int s = 0; s <= step; ++s)
                history.packets[s];
            for (int i = 0; i < point; ++i) {
                const TraceOp& op = trace[static_cast<size_t>(i)];
                if (op.kind == "send" && op.ok && op.data.size() > 10) {
                    history.packets[op.step].push_back(op.data.substr(10));
                }
            }
            for (int s = 0; s < step; ++s) {
                for (const std::string& name : recordedResubmissions[s])
                    ++history.resubmissions[name];
            }
            finish(history, static_cast<size_t>(step));
        }
    }
    return figures;
}

}  // namespace

Figures Explore(const std::string& name, const ExploreOptions& options,
                std::vector<TraceOp>* trace) {
    const Scenario scenario = FindScenario(name);
    if (!scenario.inputOnTmpfs)
        return ExploreHere(scenario, options, trace);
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
            figures = ExploreHere(scenario, options, trace);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    worker.join();
    if (!error.empty())
        throw std::runtime_error(error);
    return figures;
}

std::string Report(const Violation& v, const std::vector<TraceOp>& trace) {
    std::string text = v.scenario + ": promise " + std::to_string(v.promise) + " broken";
    if (v.point < 0) {
        text += " without any crash";
    } else {
        text += std::string(" by a ") + ModeName(v.mode) + " before operation " +
                std::to_string(v.point) +
                (v.mode == Mode::PowerCut ? " (state " + std::to_string(v.state) + ")" : "");
    }
    text += ": " + v.what + "\n";
    for (int i = std::max(0, v.point - 3);
         v.point >= 0 && i <= std::min(static_cast<int>(trace.size()) - 1, v.point + 1); ++i) {
        text += std::string(i == v.point ? "   >> " : "      ") + std::to_string(i) + " " +
                trace[static_cast<size_t>(i)].Describe() + "\n";
    }
    if (v.point >= static_cast<int>(trace.size()))
        text += "   >> (after the last operation)\n";
    return text;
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
