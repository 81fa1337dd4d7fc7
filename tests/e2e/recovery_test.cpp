// The client left alone: it finds its input directory again when it was not
// there yet or went away, does not spin, says at start-up what will keep it
// from working, and tells the service manager how it is doing.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/harness.h"
#include "file/file.h"

namespace e2e {
namespace {

class ClientRecovery : public ClientExchange {
  protected:
    bool LogContains(const std::string& text) const {
        return Log().find(text) != std::string::npos;
    }
    bool WaitForLogPart(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return WaitFor([&] { return Exists(logPath) && LogContains(text); }, timeout);
    }
    // A long WaitTimeout: nothing but the watch (or its recovery) wakes the
    // client. Files are handed over by rename, which on Linux only -w 1, 2
    // or 3 notice; Windows watches names, attributes and writes whatever -w
    // says, and runs with the default.
    std::vector<std::string> LongWaitArgs(const Gateway& gateway) {
        std::vector<std::string> extra = {"-T", "600000"};
#ifndef _WIN32
        extra.insert(extra.end(), {"-w", "3"});
#endif
        return Args(gateway.address(), DeadAddress(), DeadAddress(), extra);
    }
};

TEST_F(ClientRecovery, InputDirectoryMissingAtStartIsTakenOnceItAppears) {
    Gateway gateway(dir, "approve");
    std::filesystem::remove(in);
    Start(LongWaitArgs(gateway));
    ASSERT_TRUE(WaitForLogPart("\tERROR\tQuelmarin_Process no se puede vigilar el directorio [" +
                               in + "]: "))
        << Log();
    std::this_thread::sleep_for(3s);
    std::filesystem::create_directory(in);
    DropFile(in + "/tarde.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("tarde.xml")) << Log();
    EXPECT_TRUE(
        LogContains("\tWARNING\tQuelmarin_Process vigilando de nuevo el directorio [" + in + "]"))
        << Log();
    StopClient();
    // Failures in a row with the same reason are summarised, not logged each time.
    EXPECT_EQ(Count(Log(), "no se puede vigilar el directorio"), 1u) << Log();
}

TEST_F(ClientRecovery, InputDirectoryDeletedAndMadeAgainIsWatchedAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps a watched directory until its watch is closed";
#endif
    Gateway gateway(dir, "approve");
    Start(LongWaitArgs(gateway));
    DropFile(in + "/antes.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("antes.xml")) << Log();

    std::filesystem::remove_all(in);
    ASSERT_TRUE(
        WaitForLogPart("\tWARNING\tQuelmarin_Process se perdio la vigilancia del "
                       "directorio [" +
                       in + "]: directory deleted\n"))
        << Log();
    std::filesystem::create_directory(in);
    DropFile(in + "/despues.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("despues.xml")) << Log();
    // The directory made again is still this client's: a second client is
    // refused, and the file naming the holder is back.
    TempDir other;
    const SecondClient second = RunSecondClient(other.path(), in, other);
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.error.find(HeldBy(client->pid())), std::string::npos) << second.error;
    EXPECT_EQ(ReadFile(in + "/quelmarin.lock"), std::to_string(client->pid()) + "\n");

    // Moved away: the watch follows the name, not the directory.
    std::filesystem::rename(in, dir.sub("in.old"));
    ASSERT_TRUE(WaitForLogPart("]: directory moved\n")) << Log();
    std::filesystem::create_directory(in);
    DropFile(in + "/luego.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("luego.xml")) << Log();
    StopClient();
}

// Every way a request or a stop file is handed over wakes the client at
// once: with the default -w on Windows.
TEST_F(ClientRecovery, EveryStyleOfHandOverIsNoticedAtOnce) {
    Gateway gateway(dir, "approve");
    Start(LongWaitArgs(gateway));
    ASSERT_TRUE(WaitForLogPart("\tQuelmarin_Process Entry\n")) << Log();
    struct Case {
        const char* name;
        void (*handOver)(const std::string& path, const std::string& content);
    };
    const Case cases[] = {
        {"en-sitio.xml",
         [](const std::string& path, const std::string& content) { WriteFile(path, content); }},
        {"renombrada.xml",
         [](const std::string& path, const std::string& content) { DropFile(path, content); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.handOver(in + "/" + c.name, SampleRequest());
        EXPECT_TRUE(WaitForResponse(c.name)) << Log();
    }
    // An empty stop file, as "type nul > QUELMARINSTOP.tmp" makes it.
    WriteFile(in + "/QUELMARINSTOP.tmp", "");
    EXPECT_EQ(client->Wait(10s), 0) << Log();
}

TEST_F(ClientRecovery, WaitTimeoutThatIsNoNumberIsRefused) {
    Start(Args(DeadAddress(), DeadAddress(), DeadAddress(), {"-T", "abc"}));
    EXPECT_EQ(client->Wait(10s), 255);
    EXPECT_NE(ReadConsole(dir.sub("client.out")).find("option -T: \"abc\" is not a number"),
              std::string::npos);
}

#ifndef _WIN32
// User and system CPU time the process `pid` has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which is in parentheses: state is
    // the first, utime the 12th and stime the 13th.
    std::string rest = stat.substr(stat.rfind(')') + 2);
    std::vector<std::string> fields;
    for (size_t at = 0; at < rest.size();) {
        size_t space = rest.find(' ', at);
        fields.push_back(rest.substr(at, space - at));
        at = space == std::string::npos ? rest.size() : space + 1;
    }
    const long ticks = std::stol(fields.at(11)) + std::stol(fields.at(12));
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

TEST_F(ClientRecovery, ZeroWaitTimeoutDoesNotSpin) {
    Start(Args(DeadAddress(), DeadAddress(), DeadAddress(), {"-T", "0"}));
    ASSERT_TRUE(WaitForLogPart("\tQuelmarin_Process Entry\n")) << Log();
    const auto before = CpuTime(client->pid());
    std::this_thread::sleep_for(2s);
    const auto used = CpuTime(client->pid()) - before;
    EXPECT_LT(used, 150ms) << "a tenth of a core over 2 s is 200 ms";
    StopClient();
}
#endif

TEST_F(ClientRecovery, StartupWarnsOfWhatWillKeepTheClientFromWorking) {
    const std::string missingIn = dir.sub("no-in");
    const std::string missingOut = dir.sub("no-out");
    const std::string missingBackup = dir.sub("no-backup");
    // No terminals (-t): no request would ever be taken.
    Start({ClientBin(), "-n", "CLI1", "-r", missingIn, "-o", missingOut, "-b", missingBackup, "-T",
           "200", "-p", "-1", "-l", logPath + ",0,80"});
    const std::string lines[] = {
        "Quelmarin_Init sin terminales (-t): no se tomara ningun archivo de [" + missingIn + "]",
        "Quelmarin_Init directorio de entrada [" + missingIn + "]: ",
        "Quelmarin_Init directorio de salida [" + missingOut + "]: ",
        "Quelmarin_Init directorio de respaldo [" + missingBackup + "]: ",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(WaitForLogPart("\tWARNING\t" + line)) << Log();
        EXPECT_NE(ReadConsole(dir.sub("client.out")).find(line), std::string::npos);
    }
    // It still runs: the directories may appear later.
    EXPECT_TRUE(client->Running());
    std::filesystem::create_directory(missingIn);
    WriteFile(missingIn + "/QUELMARINSTOP.tmp", "");
    EXPECT_EQ(client->Wait(10s), 0) << Log();

    // A client that can work says nothing of the kind.
    std::filesystem::remove(logPath);
    Gateway gateway(dir, "approve");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLogPart("\tQuelmarin_Process Entry\n")) << Log();
    StopClient();
    EXPECT_FALSE(LogContains("Quelmarin_Init")) << Log();
}

TEST_F(ClientRecovery, ExchangeIsLoggedByFileNameAndEveryOptionIsLogged) {
    Gateway gateway(dir, "approve");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"--set-aside-after", "9"}));
    DropFile(in + "/nombrada.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("nombrada.xml")) << Log();
    StopClient();
    EXPECT_TRUE(LogContains("\tINFO\tQuelmarin_Process procesando archivo [" +
                            FILE_JoinPath({in, "nombrada.xml"}) + "]\n"))
        << Log();
    EXPECT_TRUE(LogContains("\tINFO\tQuelmarin_Process respuesta grabada en [" +
                            FILE_JoinPath({out, "nombrada.xml"}) + "]\n"))
        << Log();
    // The parameter block as it always was, then the rest on the next line.
    const std::string log = Log();
    const std::string last = "\tINFO\t                            WaitTimeout=[200] \n";
    const size_t next = log.find(last);
    ASSERT_NE(next, std::string::npos) << log;
    const std::string rest = log.substr(
        next + last.size(), log.find('\n', next + last.size()) - (next + last.size()) + 1);
    EXPECT_NE(rest.find("\tINFO\tOtros parametros: RootPathBackup=[" + backup +
                        "] ConnectivityHosts=[" + connectivity +
                        "] WaitMode=[0] KeepAliveInterval=[-1] ForwardPeriod=[7200] "
                        "ConnectTimeout=[1] AnswerTimeout=[1] SetAsideAfter=[9] \n"),
              std::string::npos)
        << rest;
}

#ifndef _WIN32
// The service manager's end of the notification socket.
class NotifySocket {
  public:
    // `abstract`: a name in the abstract namespace rather than a path.
    NotifySocket(const TempDir& dir, bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name =
            abstract ? "quelmarin-test-" + std::to_string(getpid()) : dir.sub("notify.sock");
        socklen_t length;
        if (abstract) {
            memcpy(address.sun_path + 1, name.data(), name.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            environment_ = "@" + name;
        } else {
            memcpy(address.sun_path, name.data(), name.size());
            length = sizeof address;
            environment_ = name;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    ~NotifySocket() { close(fd_); }
    const std::string& Environment() const { return environment_; }

    // Collects messages until `until` holds of what was collected, or `limit`.
    bool Collect(const std::function<bool(const std::vector<std::string>&)>& until,
                 std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!until(messages)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) {
                return false;
            }
            pollfd descriptor{fd_, POLLIN, 0};
            if (poll(&descriptor, 1, static_cast<int>(left.count())) == 1) {
                char buffer[1024];
                ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
                if (got > 0) {
                    messages.emplace_back(buffer, static_cast<size_t>(got));
                }
            }
        }
        return true;
    }
    static size_t CountOf(const std::vector<std::string>& messages, const std::string& prefix) {
        size_t count = 0;
        for (const std::string& message : messages) {
            count += message.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> messages;

  private:
    int fd_ = -1;
    std::string environment_;
};

TEST_F(ClientRecovery, ServiceManagerIsToldReadyStatusWatchdogAndStopping) {
    Gateway gateway(dir, "approve");
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket name" : "socket path");
        NotifySocket manager(dir, abstract);
        setenv("NOTIFY_SOCKET", manager.Environment().c_str(), 1);
        setenv("WATCHDOG_USEC", "600000", 1);
        Start(LongWaitArgs(gateway));
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");

        ASSERT_TRUE(manager.Collect([](const std::vector<std::string>& messages) {
            return NotifySocket::CountOf(messages, "STATUS=") > 0;
        })) << Log();
        EXPECT_EQ(manager.messages.front(), "READY=1");
        EXPECT_EQ(NotifySocket::CountOf(
                      manager.messages,
                      "STATUS=Respuestas: 0; en cola: 0; ultimo contacto con el gateway: nunca"),
                  NotifySocket::CountOf(manager.messages, "STATUS="));

        // Idle with a wait of ten minutes, it still feeds a 600 ms watchdog
        // at least twice per period.
        const size_t fedBefore = NotifySocket::CountOf(manager.messages, "WATCHDOG=1");
        manager.Collect([](const std::vector<std::string>&) { return false; }, 1800ms);
        EXPECT_GE(NotifySocket::CountOf(manager.messages, "WATCHDOG=1") - fedBefore, 5u);

        DropFile(in + "/notificada.xml", SampleRequest());
        ASSERT_TRUE(manager.Collect([](const std::vector<std::string>& messages) {
            return NotifySocket::CountOf(messages,
                                         "STATUS=Respuestas: 1; en cola: 0; ultimo "
                                         "contacto con el gateway: 20") > 0;
        })) << Log();
        StopClient();
        ASSERT_TRUE(manager.Collect([](const std::vector<std::string>& messages) {
            return !messages.empty() && messages.back() == "STOPPING=1";
        }));
        EXPECT_EQ(NotifySocket::CountOf(manager.messages, "READY=1"), 1u);
        std::filesystem::remove(out + "/notificada.xml");
    }
}
#endif

}  // namespace
}  // namespace e2e
