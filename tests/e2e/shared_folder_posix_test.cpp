// Two pharmacy machines on one shared folder, as this machine can stand
// them: each a mount, UTS and PID namespace of its own, with its own
// /dev/shm, host name and machine id, and its own FUSE mount (bindfs) of
// the folder, so that no file lock reaches from one to the other and the
// lease is their only guard. One machine's clock can be set apart with
// libfaketime. In every case each request reaches the gateway exactly once,
// counted from the simulator's record.
//
// Also, on one machine: the input directory that turns out to be the output
// directory after the start (a link made later), or through two mounts of
// one folder.
//
// The namespace cases need root, unshare, mount, bindfs and /dev/fuse; they
// skip with the reason otherwise. Leases are renewed every half second
// (--lease-period), so that a lease is taken over after 3 s instead of 30.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/client_fixture.h"
#include "file/file.h"
#include "workdir/workdir.h"

namespace e2e {
namespace {

constexpr const char* kLeasePeriod = "500";  // ms: a lease's life is six of them
constexpr auto kLeaseLife = 3s;

std::string Tool(const std::string& name) {
    for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (access((directory + name).c_str(), X_OK) == 0) {
            return directory + name;
        }
    }
    return "";
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "'";
}

// A request told apart from the others by its message id (G66).
std::string RequestNumbered(int number) {
    char id[32];
    snprintf(id, sizeof id, "%06d", 500000 + number);
    return Replace(SampleRequest(), "<IdMsj>000123</IdMsj>",
                   std::string("<IdMsj>") + id + "</IdMsj>");
}

std::string IdOf(int number) {
    char id[32];
    snprintf(id, sizeof id, "|G66=%06d|", 500000 + number);
    return id;
}

class SharedFolder : public ClientExchange {
  protected:
    // One machine: its working directory on its own disk, where it mounts
    // the shared folder, its identity.
    struct Machine {
        std::string tag;  // the client's name, the packets' tag
        std::string host;
        std::string work;
        std::string mount;  // the shared folder as this machine sees it
        std::string machineId;
        std::string clock;  // libfaketime's offset ("-40s"); "" for the true time
        std::unique_ptr<Process> process;

        std::string Log() const { return ReadFile(work + "/client.log"); }
        std::string Console() const { return ReadFile(work + "/console"); }
    };

    void NeedMachines() {
        if (geteuid() != 0) {
            GTEST_SKIP() << "namespaces and FUSE mounts need root";
        }
        for (const char* tool : {"unshare", "mount", "bindfs", "nsenter"}) {
            if (Tool(tool).empty()) {
                GTEST_SKIP() << tool << " is missing (bindfs: scripts/install-deps.sh)";
            }
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is not usable here";
        }
        const std::string probe = dir.sub("probe", true);
        Process unshare(
            {Tool("unshare"), "--mount", "--uts", "--pid", "--fork", "--kill-child", "sh", "-c",
             "mount -t tmpfs tmpfs /dev/shm && bindfs " + Quoted(share) + " " + Quoted(probe) +
                 " && test -d " + Quoted(probe + "/in")},
            "", dir.sub("probe.out"));
        if (unshare.Wait(20s) != 0) {
            GTEST_SKIP() << "namespaces or FUSE mounts are not allowed here: "
                         << ReadFile(dir.sub("probe.out"));
        }
    }

    void SetUp() override {
        std::filesystem::create_directories(share + "/in");
        std::filesystem::create_directories(share + "/out");
    }

    Machine MakeMachine(const std::string& tag, const std::string& host,
                        const std::string& clock = "") {
        Machine machine;
        machine.tag = tag;
        machine.host = host;
        machine.clock = clock;
        machine.work = dir.sub("machine-" + tag, true);
        std::filesystem::create_directories(machine.work + "/backups");
        machine.mount = dir.sub("mount-" + tag, true);
        machine.machineId = machine.work + "-id";
        // 32 hexadecimal digits of its own.
        std::string id;
        for (char c : tag + host) {
            char digits[3];
            snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
            id += digits;
        }
        id = (id + std::string(32, '0')).substr(0, 32);
        WriteFile(machine.machineId, id + "\n");
        return machine;
    }

    // The client's command line on `machine`: the shared folder's in and
    // out, its own working directory.
    std::vector<std::string> ClientArgs(const Machine& machine, const std::string& gateway,
                                        const std::string& input = "",
                                        const std::string& output = "") {
        return {ClientBin(),
                "-n",
                machine.tag,
                "-r",
                input.empty() ? machine.mount + "/in" : input,
                "-o",
                output.empty() ? machine.mount + "/out" : output,
                "-b",
                machine.work + "/backups",
                "-t",
                "T1",
                "-g",
                gateway,
                "-i",
                connectivity,
                "-C",
                "1",
                "-R",
                "1",
                "-T",
                "200",
                "-p",
                "-1",
                "-l",
                machine.work + "/client.log,0,80",
                "--workdir",
                machine.work,
                "--lease-period",
                kLeasePeriod};
    }

    // `args` run on `machine`: in namespaces of its own, with the shared
    // folder mounted (unless `mountShare` is false) and its clock set.
    std::vector<std::string> OnMachine(const Machine& machine, std::vector<std::string> args,
                                       bool mountShare = true) {
        std::string script = "set -e; mount -t tmpfs tmpfs /dev/shm; echo " + Quoted(machine.host) +
                             " > /proc/sys/kernel/hostname; ";
        if (Exists("/etc/machine-id")) {
            script += "mount --bind " + Quoted(machine.machineId) + " /etc/machine-id; ";
        }
        if (mountShare) {
            script += "bindfs " + Quoted(share) + " " + Quoted(machine.mount) + "; ";
        }
        if (!machine.clock.empty()) {
            const std::string library = FakeTimeLibrary();
            script += "export LD_PRELOAD=" + Quoted(library) +
                      " FAKETIME=" + Quoted(machine.clock) + " FAKETIME_DONT_FAKE_MONOTONIC=1; ";
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer's runtime wants to come first; libfaketime only
            // wraps the clock calls, which it leaves alone.
            script +=
                "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                "verify_asan_link_order=0\"; ";
#endif
        }
        script += "exec \"$@\"";
        std::vector<std::string> wrapped = {Tool("unshare"), "--mount", "--uts", "--pid", "--fork",
                                            "--kill-child",  "sh",      "-c",    script,  "sh"};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return wrapped;
    }

    std::string FakeTimeLibrary() {
        for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                 "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                 "/usr/lib/faketime/libfaketime.so.1"}) {
            if (Exists(path)) {
                return path;
            }
        }
        return "";
    }

    void Start(Machine& machine, const std::string& gateway) {
        machine.process =
            std::make_unique<Process>(OnMachine(machine, ClientArgs(machine, gateway)),
                                      machine.work, machine.work + "/console");
    }

    // The client's own PID, as this namespace sees it: unshare's child.
    pid_t ClientPid(const Machine& machine) {
        pid_t child = 0;
        WaitFor([&] {
            const std::string pid = std::to_string(machine.process->pid());
            const std::string children = ReadFile("/proc/" + pid + "/task/" + pid + "/children");
            child = static_cast<pid_t>(atol(children.c_str()));
            std::error_code error;
            return child > 0 &&
                   std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe",
                                                 error) == std::filesystem::path(ClientBin());
        });
        return child;
    }

    bool WaitForMachineLog(const Machine& machine, const std::string& text,
                           std::chrono::milliseconds timeout = 15s) {
        return WaitFor([&] { return machine.Log().find(text) != std::string::npos; }, timeout);
    }

    // Stops the client on `machine` (SIGTERM: the stop file would be seen by
    // the other machine too); its exit status.
    int Stop(Machine& machine) {
        kill(ClientPid(machine), SIGTERM);
        return machine.process->Wait(15s);
    }

    void Drop(int number) {
        DropFile(share + "/in/r" + std::to_string(number) + ".xml", RequestNumbered(number));
    }
    bool Answered(int number, const std::string& outDir = "") {
        const std::string path =
            (outDir.empty() ? share + "/out" : outDir) + "/r" + std::to_string(number) + ".xml";
        return WaitFor([&] { return ReadFile(path).find("</MensajeADESFA>") != std::string::npos; },
                       15s);
    }

    // For each request: how many packets reached the gateway, and from
    // which clients.
    struct Sent {
        int count = 0;
        std::string tags;
    };
    std::map<int, Sent> SentPerRequest(const Gateway& gateway, int from, int to) {
        std::map<int, Sent> sent;
        for (int number = from; number <= to; ++number) {
            sent[number];
        }
        for (const Gateway::Packet& packet : Requests(gateway)) {
            for (int number = from; number <= to; ++number) {
                if (packet.tran.find(IdOf(number)) != std::string::npos) {
                    ++sent[number].count;
                    sent[number].tags += packet.tag.substr(0, packet.tag.find('\0'));
                }
            }
        }
        return sent;
    }
    void ExpectEachSentOnceBy(const Gateway& gateway, int from, int to, const std::string& tag) {
        for (const auto& [number, sent] : SentPerRequest(gateway, from, to)) {
            SCOPED_TRACE("request " + std::to_string(number));
            EXPECT_EQ(sent.count, 1);
            EXPECT_EQ(sent.tags, tag);
        }
    }

    std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args,
                                         const std::string& workDir) {
        TempDir scratch;
        Process process(args, workDir, scratch.sub("out"));
        const int status = process.Wait(30s);
        return {status, ReadFile(scratch.sub("out"))};
    }

    std::string share = dir.sub("share", true);
};

// A second machine started beside a running one is refused, whatever the
// two clocks say and even with the same host name (the boot id is the
// kernel's, shared here as by containers and cloned machines); the running
// one answers each request once. Ended cleanly, its folder goes to the
// other machine at once.
TEST_F(SharedFolder, SecondMachineIsRefusedWhateverItsClockOrName) {
    NeedMachines();
    if (IsSkipped()) {
        return;
    }
    const bool fakeTime = !FakeTimeLibrary().empty();
    if (!fakeTime) {
        std::cout << "libfaketime is missing (package faketime): clocks are not set apart\n";
    }
    Gateway gateway(dir, "approve");
    const struct {
        const char* name;
        const char* hostA;
        const char* clockA;
    } cases[] = {
        {"same host name and boot id", "farmacia", ""}, {"its clock 40 s behind", "pc-a", "-40s"},
        {"its clock 40 s ahead", "pc-a", "+40s"},       {"its clock 3 h behind", "pc-a", "-3h"},
        {"its clock 3 h ahead", "pc-a", "+3h"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.clockA != '\0' && !fakeTime) {
            continue;
        }
        const std::string round = std::to_string(number);
        Machine a = MakeMachine("A" + round, c.hostA, c.clockA);
        Machine b = MakeMachine("B" + round, "farmacia");
        Start(a, gateway.address());
        ASSERT_TRUE(WaitForMachineLog(a, "Quelmarin_Process Entry")) << a.Log() << a.Console();
        const auto [status, said] =
            RunToEnd(OnMachine(b, ClientArgs(b, gateway.address())), b.work);
        EXPECT_EQ(status, 255) << said;
        EXPECT_NE(said.find("another client (PID 1 on host " + std::string(c.hostA)),
                  std::string::npos)
            << said;
        Drop(number);
        ASSERT_TRUE(Answered(number)) << a.Log();
        EXPECT_EQ(Stop(a), 0) << a.Log();
        ++number;
    }
    for (int n = 0; n < number; ++n) {
        std::string tag = "A";
        tag += std::to_string(n);
        ExpectEachSentOnceBy(gateway, n, n, tag);
    }

    // The last one ended cleanly: the next machine starts at once.
    Machine next = MakeMachine("N", "pc-n");
    Start(next, gateway.address());
    ASSERT_TRUE(WaitForMachineLog(next, "Quelmarin_Process Entry", 2 * kLeaseLife))
        << next.Console();
    EXPECT_EQ(next.Console().find("watching it"), std::string::npos) << next.Console();
    Drop(number);
    ASSERT_TRUE(Answered(number)) << next.Log();
    EXPECT_EQ(Stop(next), 0);
    ExpectEachSentOnceBy(gateway, number, number, "N");
}

// A machine suspended beyond its lease's life (a paused virtual machine, a
// sleeping laptop): the other machine takes the folder over once it has
// seen the lease unchanged that long (at once when the lease was deleted).
// Woken, the first one finds its lease taken and takes no more requests,
// says so (and --status says it waits); the newcomer serves alone.
TEST_F(SharedFolder, SuspendedMachineStopsTakingRequestsAndTheNewcomerServesAlone) {
    NeedMachines();
    if (IsSkipped()) {
        return;
    }
    Gateway gateway(dir, "approve");
    int number = 0;
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "its lease deleted meanwhile" : "its lease left");
        const std::string round = std::to_string(number);
        Machine a = MakeMachine("A" + round, "pc-a");
        Machine b = MakeMachine("B" + round, "pc-b");
        Start(a, gateway.address());
        Drop(number);
        ASSERT_TRUE(Answered(number)) << a.Log();
        const int first = number++;
        const pid_t suspended = ClientPid(a);
        ASSERT_EQ(kill(suspended, SIGSTOP), 0);
        if (deleted) {
            std::filesystem::remove(share + "/in/" + kInstanceLeaseName);
        }
        const auto start = Clock::now();
        Start(b, gateway.address());
        ASSERT_TRUE(WaitForMachineLog(b, "Quelmarin_Process Entry", 4 * kLeaseLife)) << b.Console();
        if (deleted) {
            EXPECT_EQ(b.Console().find("watching it"), std::string::npos) << b.Console();
        } else {
            EXPECT_GE(Clock::now() - start, kLeaseLife);
            EXPECT_NE(b.Console().find("has the lease of another client (PID 1 on host pc-a"),
                      std::string::npos)
                << b.Console();
        }
        ASSERT_EQ(kill(suspended, SIGCONT), 0);
        ASSERT_TRUE(WaitForMachineLog(
            a, "\tERROR\tQuelmarin_Process directorio de entrada [" + a.mount + "/in] perdido: "))
            << a.Log();
        // The console line follows the log's.
        EXPECT_TRUE(WaitFor([&] {
            return a.Console().find("input directory [" + a.mount + "/in] lost: ") !=
                   std::string::npos;
        })) << a.Console();
        // Still running, waiting, and said so to --status.
        const auto [status, report] =
            RunToEnd({ClientBin(), "--status", "--workdir", a.work}, a.work);
        EXPECT_EQ(status, 1) << report;
        EXPECT_NE(report.find("Takes no requests: " + a.mount + "/in: its lease now names "),
                  std::string::npos)
            << report;
        for (int i = 0; i < 4; ++i) {
            Drop(number + i);
        }
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(Answered(number + i)) << b.Log();
        }
        EXPECT_TRUE(a.process->Running());
        EXPECT_EQ(Stop(b), 0) << b.Log();
        EXPECT_EQ(Stop(a), 0) << a.Log();
        ExpectEachSentOnceBy(gateway, first, first, "A" + round);
        ExpectEachSentOnceBy(gateway, number, number + 3, "B" + round);
        number += 4;
    }
}

// The lease deleted or damaged under a running client that is alone: it
// says so, takes it back and goes on, each request sent once. Something
// that is no file put at its name (a FIFO, a directory) hangs nothing: the
// client says so, takes no request while it cannot write its lease there,
// and takes it back once it can.
TEST_F(SharedFolder, LeaseDeletedOrDamagedUnderARunningClientIsTakenBack) {
    NeedMachines();
    if (IsSkipped()) {
        return;
    }
    Gateway gateway(dir, "approve");
    Machine a = MakeMachine("A", "pc-a");
    Start(a, gateway.address());
    ASSERT_TRUE(WaitForMachineLog(a, "Quelmarin_Process Entry")) << a.Console();
    const std::string lease = share + "/in/" + kInstanceLeaseName;
    int number = 0;
    // Put in the lease's place at once (a FIFO renamed over it, a directory
    // exchanged with it), so that the client never sees it missing between.
    auto replaceLease = [&](const std::string& how) {
        const std::string made = lease + ".new";
        if (how == "a FIFO") {
            return mkfifo(made.c_str(), 0644) == 0 && rename(made.c_str(), lease.c_str()) == 0;
        }
        return mkdir(made.c_str(), 0755) == 0 &&
               syscall(SYS_renameat2, AT_FDCWD, made.c_str(), AT_FDCWD, lease.c_str(),
                       RENAME_EXCHANGE) == 0 &&
               unlink(made.c_str()) == 0;
    };
    for (const std::string how : {"deleted", "damaged", "a FIFO", "a directory"}) {
        SCOPED_TRACE(how);
        const size_t seen = a.Log().size();
        auto logged = [&](const std::string& text) {
            return WaitFor([&] { return a.Log().find(text, seen) != std::string::npos; }, 15s);
        };
        if (how == "deleted") {
            std::filesystem::remove(lease);
        } else if (how == "damaged") {
            WriteFile(lease, "not a lease\n");
        } else {
            ASSERT_TRUE(replaceLease(how)) << strerror(errno);
        }
        if (how == "deleted" || how == "damaged") {
            ASSERT_TRUE(logged("perdido: its lease was " + how)) << a.Log();
        } else {
            // Seen through the FUSE mount as gone for a moment, or as no file.
            ASSERT_TRUE(logged("/in] perdido: its lease ")) << a.Log();
            ASSERT_TRUE(logged("no se pudo bloquear el directorio [" + a.mount +
                               "/in]: cannot write " + a.mount + "/in/" + kInstanceLeaseName +
                               ": "))
                << a.Log();
            EXPECT_TRUE(a.process->Running());
            std::filesystem::remove(lease);
        }
        ASSERT_TRUE(
            WaitFor([&] { return ReadFile(lease).find("\nhost=pc-a\n") != std::string::npos; },
                    4 * kLeaseLife))
            << a.Log();
        Drop(number);
        ASSERT_TRUE(Answered(number)) << a.Log();
        ++number;
    }
    EXPECT_EQ(Stop(a), 0);
    ExpectEachSentOnceBy(gateway, 0, number - 1, "A");
}

// The shared folder mounted over the input directory after the client
// started (a share mounted late at boot): the client locks the folder that
// is there now before it takes any request from it. While another machine
// serves the folder, it takes none; once that one ends, it serves it.
TEST_F(SharedFolder, ShareMountedOverTheInputAfterStartIsLockedBeforeItsRequests) {
    NeedMachines();
    if (IsSkipped()) {
        return;
    }
    Gateway gateway(dir, "approve");
    Machine b = MakeMachine("B", "pc-b");
    Start(b, gateway.address());
    ASSERT_TRUE(WaitForMachineLog(b, "Quelmarin_Process Entry")) << b.Console();

    Machine a = MakeMachine("A", "pc-a");
    const std::string point = a.mount;  // empty until the share comes
    const std::string ownOut = dir.sub("out-A", true);
    a.process = std::make_unique<Process>(
        OnMachine(a, ClientArgs(a, gateway.address(), point, ownOut), false), a.work,
        a.work + "/console");
    ASSERT_TRUE(WaitForMachineLog(a, "Quelmarin_Process Entry")) << a.Console();
    const std::string pid = std::to_string(ClientPid(a));
    const auto [mounted, said] = RunToEnd({Tool("nsenter"), "-t", pid, "-m", "-p", "--",
                                           Tool("bindfs"), "-o", "nonempty", share + "/in", point},
                                          "");
    ASSERT_EQ(mounted, 0) << said;
    ASSERT_TRUE(WaitForMachineLog(a, "tiene la concesion de otro cliente (PID 1 on host pc-b"))
        << a.Log();
    for (int i = 0; i < 3; ++i) {
        Drop(i);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Answered(i)) << b.Log();
    }
    EXPECT_EQ(Stop(b), 0) << b.Log();
    ASSERT_TRUE(WaitForMachineLog(a, "bloqueado por este cliente; se toman sus pedidos"))
        << a.Log();
    Drop(3);
    ASSERT_TRUE(Answered(3, ownOut)) << a.Log();
    EXPECT_EQ(Stop(a), 0) << a.Log();
    ExpectEachSentOnceBy(gateway, 0, 2, "B");
    ExpectEachSentOnceBy(gateway, 3, 3, "A");
}

// One folder mounted twice and given as input and output (or as output and
// backup directory): refused, though the two mounts are two file systems to
// the client; nothing is sent and the request stays.
TEST_F(SharedFolder, OneFolderThroughTwoMountsIsRefusedAsTwoDirectories) {
    NeedMachines();
    if (IsSkipped()) {
        return;
    }
    Gateway gateway(dir, "approve");
    DropFile(share + "/r.xml", SampleRequest());
    Machine a = MakeMachine("A", "pc-a");
    const std::string second = dir.sub("second", true);
    const std::string local = dir.sub("local-in", true);
    const struct {
        const char* name;
        std::string in, out, backup;
        std::string refusal;
    } cases[] = {
        {"input and output", a.mount, second, a.work + "/backups",
         "input directory [" + a.mount + "] and output directory [" + second +
             "] are the same directory"},
        {"output and backup", local, a.mount, second,
         "backup directory [" + second + "] is output directory [" + a.mount + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = ClientArgs(a, gateway.address(), c.in, c.out);
        args[8] = c.backup;  // -b
        std::vector<std::string> wrapped = OnMachine(a, args);
        // The second mount of the same folder.
        wrapped[8] = "bindfs " + Quoted(share) + " " + Quoted(second) + "; " + wrapped[8];
        const auto [status, said] = RunToEnd(wrapped, a.work);
        EXPECT_EQ(status, 255) << said;
        EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    }
    EXPECT_EQ(ReadFile(share + "/r.xml"), SampleRequest());
    EXPECT_TRUE(Requests(gateway).empty());
}

// The input directory missing at the start and made later as a link to the
// output directory: the refusals of the start are made again when it
// appears, and the client stops rather than take each response as a new
// request.
TEST_F(ClientExchange, InputMadeLaterAsALinkToTheOutputStopsTheClient) {
    Gateway gateway(dir, "approve");
    const std::string later = dir.sub("later");
    std::vector<std::string> args = Args(gateway.address(), DeadAddress(), DeadAddress());
    args[4] = later;  // -r
    Start(args);
    ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
    DropFile(out + "/r.xml", SampleRequest());
    std::filesystem::create_directory_symlink(out, later);
    EXPECT_EQ(client->Wait(10s), 255) << Log();
    EXPECT_NE(Log().find("\tERROR\tQuelmarin_Process input directory [" + later +
                         "] and output directory [" + out + "] are the same directory"),
              std::string::npos)
        << Log();
    EXPECT_EQ(ReadFile(out + "/r.xml"), SampleRequest());
    EXPECT_TRUE(Requests(gateway).empty());
}

}  // namespace
}  // namespace e2e
