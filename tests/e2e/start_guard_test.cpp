// Two clients never meet, and settings that would do harm are refused:
// the real client on its own directories, a second one started beside it
// through a bind mount, in a mount namespace with a /dev/shm of its own, or
// as another user; the input directory given again as the output directory;
// the output directory as the backup or working directory; a read-only
// working directory; fallback gateways not given. (Two machines on one
// shared folder: shared_folder_posix_test.cpp.)
//
// The namespace cases need root, unshare and mount; they skip with the
// reason otherwise.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/client_fixture.h"
#include "file/file.h"

namespace e2e {
namespace {

#ifndef _WIN32
std::string Tool(const std::string& name) {
    for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (access((directory + name).c_str(), X_OK) == 0) {
            return directory + name;
        }
    }
    return "";
}
#endif

class StartGuard : public ClientExchange {
  protected:
    // The client's command line without -h and -k.
    std::vector<std::string> WithoutFallbacks(std::vector<std::string> args) {
        for (const char* option : {"-h", "-k"}) {
            for (size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] == option) {
                    args.erase(args.begin() + static_cast<long>(i),
                               args.begin() + static_cast<long>(i) + 2);
                    break;
                }
            }
        }
        return args;
    }
    // Runs `args` to its end; its status and standard error.
    std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args,
                                         const std::string& workDir) {
        TempDir scratch;
        Process process(args, workDir, scratch.sub("out"), scratch.sub("err"));
        const int status = process.Wait(15s);
        return {status, ReadConsole(scratch.sub("err")) + ReadFile(scratch.sub("out"))};
    }
#ifndef _WIN32
    void NeedNamespaces() {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mount namespaces need root";
        }
        if (Tool("unshare").empty() || Tool("mount").empty()) {
            GTEST_SKIP() << "unshare or mount is missing";
        }
        if (RunToEnd({Tool("unshare"), "-m", "true"}, "").first != 0) {
            GTEST_SKIP() << "unshare -m is not allowed here";
        }
    }
    // `args` run in a mount namespace of their own, after `script` (sh).
    std::vector<std::string> InNamespace(const std::string& script,
                                         const std::vector<std::string>& args) {
        std::vector<std::string> wrapped = {
            Tool("unshare"), "-m", "sh", "-c", script + " && exec \"$@\"", "sh"};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return wrapped;
    }
#endif
};

// The input directory given again as the output directory, under another
// spelling: refused before anything is touched (it would take each response
// as a new request, again and again).
TEST_F(StartGuard, InputDirectoryAsOutputDirectoryIsRefusedHoweverSpelled) {
    DropFile(in + "/r.xml", SampleRequest());
    std::vector<std::string> spellings = {in + "/.", dir.sub("in/../in")};
#ifndef _WIN32
    std::filesystem::create_directory_symlink(in, dir.sub("alias"));
    spellings.push_back(dir.sub("alias"));
    spellings.push_back(dir.sub("alias/inside"));
#endif
    for (const std::string& output : spellings) {
        SCOPED_TRACE(output);
        std::vector<std::string> args = Args(DeadAddress(), DeadAddress(), DeadAddress());
        args[6] = output;  // -o
        const auto [status, error] = RunToEnd(args, dir.path());
        EXPECT_EQ(status, 255);
        EXPECT_NE(error.find("directory [" + FILE_DisplayPath(output) + "]"), std::string::npos)
            << error;
        EXPECT_NE(error.find("; not starting"), std::string::npos) << error;
        EXPECT_NE(Log().find("no se inicia"), std::string::npos) << Log();
    }
    EXPECT_EQ(ReadFile(in + "/r.xml"), SampleRequest());
    EXPECT_EQ(ListDir(backup).size(), 0u);
}

// The output directory given as the backup directory, or as the working
// directory without -b: refused (each request's copy would be written under
// its response's name where the application reads the response).
TEST_F(StartGuard, OutputAsBackupOrWorkingDirectoryIsRefused) {
    DropFile(in + "/r.xml", SampleRequest());
    std::vector<std::string> asBackup = Args(DeadAddress(), DeadAddress(), DeadAddress());
    asBackup[8] = out;  // -b
    std::vector<std::string> asWorkDir = Args(DeadAddress(), DeadAddress(), DeadAddress());
    asWorkDir.erase(asWorkDir.begin() + 7, asWorkDir.begin() + 9);  // no -b
    asWorkDir.insert(asWorkDir.begin() + 1, {"--workdir", out});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {"-b", asBackup, "backup directory [" + out + "] is output directory [" + out + "]"},
        {"--workdir without -b", asWorkDir,
         "working directory [" + out + "] is output directory [" + out + "] and -b is not given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, error] = RunToEnd(c.args, dir.path());
        EXPECT_EQ(status, 255) << error;
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    EXPECT_EQ(ReadFile(in + "/r.xml"), SampleRequest());
    EXPECT_TRUE(ListDir(out).empty());
}

// No fallback gateway given: only the primary is tried, never a name made
// from nothing (which some resolvers take for this machine), and the log
// says so. On Linux a listener on local port 8000, in a network namespace of
// the test's own, receives nothing.
TEST_F(StartGuard, FallbackGatewaysNotGivenAreNeverTried) {
#ifndef _WIN32
    int home = -1;
    int listener = -1;
    if (geteuid() == 0 && !Tool("ip").empty()) {
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home >= 0 && unshare(CLONE_NEWNET) != 0) {
            close(home);
            home = -1;
        }
    }
    if (home >= 0) {
        ASSERT_EQ(RunToEnd({Tool("ip"), "link", "set", "lo", "up"}, "").first, 0);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8000);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << strerror(errno);
        ASSERT_EQ(listen(listener, 16), 0);
    } else {
        std::cout << "no private network: the log alone is looked at\n";
    }
#endif
    const std::string primary = DeadAddress();
    Start(WithoutFallbacks(Args(primary, "", "")));
    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    StopClient();
    const std::string log = Log();
    EXPECT_NE(
        log.find("\tGateways configurados: [" + primary + "]; no dados, no se intentan: -h -k\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("SOCKET_Open Name=[:"), std::string::npos) << log;
    EXPECT_NE(log.find("SOCKET_Open Name=[" + primary + "]"), std::string::npos) << log;
#ifndef _WIN32
    if (listener >= 0) {
        EXPECT_LT(accept(listener, nullptr, nullptr), 0);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        close(listener);
    }
    if (home >= 0) {
        EXPECT_EQ(setns(home, CLONE_NEWNET), 0) << strerror(errno);
        close(home);
    }
#endif
}

// A directory whose lock cannot be taken (here its lock file is a
// directory) stops the start with the reason; --no-lock starts anyway, said
// in the log, and works.
TEST_F(StartGuard, LockThatCannotBeTakenStopsTheStartUnlessNoLockIsGiven) {
    std::filesystem::create_directory(in + "/quelmarin.lock");
    DropFile(in + "/r.xml", SampleRequest());
    Gateway gateway(dir, "approve");
    const auto [status, error] =
        RunToEnd(Args(gateway.address(), DeadAddress(), DeadAddress()), dir.path());
    EXPECT_EQ(status, 255);
    EXPECT_NE(error.find("cannot lock directory [" + FILE_DisplayPath(in) + "]: "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("; not starting (--no-lock starts without the lock)"), std::string::npos)
        << error;
    EXPECT_EQ(ReadFile(in + "/r.xml"), SampleRequest());

    Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"--no-lock"}));
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    StopClient();
    EXPECT_NE(
        Log().find("\tWARNING\tQuelmarin_Init no se pudo bloquear el directorio [" + in + "]: "),
        std::string::npos)
        << Log();
    EXPECT_EQ(Requests(gateway).size(), 1u);
}

#ifndef _WIN32
// A working directory the client cannot write (mounted read-only; root's
// rights do not help there): refused, the request left where it is.
TEST_F(StartGuard, ReadOnlyWorkingDirectoryIsRefused) {
    NeedNamespaces();
    if (IsSkipped()) {
        return;
    }
    const std::string work = dir.sub("work", true);
    DropFile(in + "/r.xml", SampleRequest());
    std::vector<std::string> args = Args(DeadAddress(), DeadAddress(), DeadAddress());
    args.insert(args.begin() + 1, {"--workdir", work});
    const auto [status, error] =
        RunToEnd(InNamespace("mount --bind '" + work + "' '" + work +
                                 "' && mount -o remount,bind,ro '" + work + "'",
                             args),
                 dir.path());
    EXPECT_EQ(status, 255) << error;
    EXPECT_NE(error.find("working directory [" + work + "] is not writable: "), std::string::npos)
        << error;
    EXPECT_EQ(ReadFile(in + "/r.xml"), SampleRequest());
    EXPECT_FALSE(Exists(out + "/r.xml"));
}

// A second client that sees the running one's directories another way: the
// input directory through a bind mount, or the same directories from a mount
// namespace with a /dev/shm of its own (as a container or a second machine
// would). It refuses to start; the running one answers each request once.
TEST_F(StartGuard, SecondClientInAnotherMountOrNamespaceRefusesToStart) {
    NeedNamespaces();
    if (IsSkipped()) {
        return;
    }
    Gateway gateway(dir, "approve");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
    const std::string alias = dir.sub("alias", true);
    TempDir other;
    const struct {
        const char* name;
        std::string script;
        std::string workDir;
        std::string inputDir;
    } cases[] = {
        {"input directory through a bind mount", "mount --bind '" + in + "' '" + alias + "'",
         other.sub("work", true), alias},
        {"own /dev/shm, same directories", "mount -t tmpfs tmpfs /dev/shm", dir.path(), in},
        {"own /dev/shm, same input directory", "mount -t tmpfs tmpfs /dev/shm",
         other.sub("work2", true), in},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = Args(gateway.address(), DeadAddress(), DeadAddress());
        args[4] = c.inputDir;  // -r
        args.back() = other.sub("second.log") + ",0,80";
        args.insert(args.begin() + 1, {"--workdir", c.workDir});
        const auto [status, error] = RunToEnd(InNamespace(c.script, args), other.path());
        EXPECT_EQ(status, 255) << error;
        EXPECT_NE(error.find(HeldBy(client->pid())), std::string::npos) << error;
    }
    const std::vector<std::string> names = {"r0.xml", "r1.xml", "r2.xml", "r3.xml", "r4.xml"};
    for (const std::string& name : names) {
        DropFile(in + "/" + name, SampleRequest());
    }
    for (const std::string& name : names) {
        ASSERT_TRUE(WaitForResponse(name)) << Log();
    }
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 5u);
}

// FNV-1a of the directory's real path: the name of its lock in /dev/shm.
std::string PathLockName(const std::string& directory) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : std::filesystem::canonical(directory).string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[64];
    snprintf(name, sizeof name, "/dev/shm/quelmarin-%016llx.lock",
             static_cast<unsigned long long>(hash));
    return name;
}

// Root ran a client once by hand on the service's directories and left its
// lock files behind, readable only: the service's user takes them over and
// runs protected, and a second client, root's, is refused.
TEST_F(StartGuard, LockFilesLeftByRootDoNotLeaveTheServiceUnprotected) {
    if (geteuid() != 0 || Tool("setpriv").empty()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    const std::string lockFiles[] = {dir.path() + "/quelmarin.lock", in + "/quelmarin.lock",
                                     PathLockName(dir.path()), PathLockName(in)};
    for (const std::string& path : lockFiles) {
        WriteFile(path, "1\n");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(chown(entry.path().c_str(), 65534, 65534), 0);
    }
    for (const std::string& path : lockFiles) {
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    Gateway gateway(dir, "approve");
    std::vector<std::string> args = Args(gateway.address(), DeadAddress(), DeadAddress());
    args.insert(args.begin(),
                {Tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    Start(args);
    ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
    EXPECT_EQ(Log().find("no se pudo bloquear"), std::string::npos) << Log();
    TempDir other;
    const SecondClient second = RunSecondClient(dir.path(), in, other);
    EXPECT_EQ(second.status, 255) << second.error;
    EXPECT_NE(second.error.find(HeldBy(client->pid())), std::string::npos) << second.error;
    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 1u);
    for (const std::string& path : {PathLockName(dir.path()), PathLockName(in)}) {
        std::filesystem::remove(path);
    }
}
#endif

}  // namespace
}  // namespace e2e
