// The real client program, run as a child process in temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

class ClientProgram : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directory(in); }

    // Starts the client in `dir`, its output going to files there.
    pid_t Start(std::vector<std::string> args) {
        args.insert(args.begin(), QUELMARIN_CLIENT_BIN);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::string out = dir / "stdout";
        std::string err = dir / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
                chdir(dir.path().c_str()) != 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // The exit status, or -1 when the child did not exit within `limit`
    // (it is killed then).
    int Wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int Run(std::vector<std::string> args) { return Wait(Start(std::move(args))); }

    bool WaitForLog(const std::string& text) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (Log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string Out() const { return ReadTextFile(dir / "stdout"); }
    std::string Err() const { return ReadTextFile(dir / "stderr"); }
    std::string Log() const { return ReadTextFile(dir / "client.log"); }
    std::vector<std::string> Required() const {
        return {"-n", "X",          "-r", in,
                "-o", dir / "out",  "-l", (dir / "client.log") + ",0,80",
                "-i", "127.0.0.1:9"};
    }

    ScratchDir dir;
    std::string in = dir / "in";
};

TEST_F(ClientProgram, WithoutOptionsExits255AndPrintsNothing) {
    EXPECT_EQ(Run({}), 255);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "");
}

TEST_F(ClientProgram, UnknownOptionPrintsTheParserMessageAndExits255) {
    EXPECT_EQ(Run({"-n", "X", "-r", in, "-o", "out", "-q", "1"}), 255);
    EXPECT_NE(Err().find("invalid option"), std::string::npos) << Err();
    EXPECT_EQ(Out(), "");
}

TEST_F(ClientProgram, VersionAndHelpExit0) {
    EXPECT_EQ(Run({"--version"}), 0);
    EXPECT_EQ(Out(), std::string("quelmarin ") + QUELMARIN_VERSION + "\n");
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_EQ(Out().rfind("Usage: ", 0), 0u);
}

TEST_F(ClientProgram, StopFileAtStartLogsTheParametersAndExits0) {
    WriteTextFile(in + "/QUELMARINSTOP.tmp", "");
    WriteTextFile(in + "/a.xml", "<MensajeADESFA/>");
    EXPECT_EQ(Run(Required()), 0);
    std::string log = Log();
    EXPECT_NE(log.find("\tINFO\tInicializado con parametros: \n"), std::string::npos);
    EXPECT_NE(log.find("\tINFO\t" + std::string(28, ' ') + "Name=[X] \n"), std::string::npos);
    EXPECT_NE(log.find("\tINFO\t" + std::string(28, ' ') + "WaitTimeout=[21600000] \n"),
              std::string::npos);
    EXPECT_NE(log.find("Quelmarin_Process encontro archivo de stop. Saliendo..."),
              std::string::npos);
    const std::string last = "\tDEBUG\tQuelmarin_Exit Entry\n";
    ASSERT_GT(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    EXPECT_FALSE(std::filesystem::exists(in + "/QUELMARINSTOP.tmp"));
    EXPECT_TRUE(std::filesystem::exists(in + "/a.xml"));
    EXPECT_EQ(Out() + Err(), "");
}

// A stop signal ends a client blocked in its directory wait, or in the sleep
// that replaces a failed wait, at once and with status 0.
TEST_F(ClientProgram, StopSignalsEndAWaitingClient) {
    struct Case {
        const char* name;
        bool inputExists;
        int signal;
        const char* waitingLine;
    };
    const Case cases[] = {
        {"SIGTERM in the directory wait", true, SIGTERM, "FILE_DirWaitFirst Exit RetVal=[0]"},
        {"SIGINT in the directory wait", true, SIGINT, "FILE_DirWaitFirst Exit RetVal=[0]"},
        {"SIGTERM in the sleep", false, SIGTERM, "\tQuelmarin_Process FILE_DirWaitFirst\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "client.log");
        std::vector<std::string> args = Required();
        args.insert(args.end(), {"-T", "60000", "-t", "T1"});
        if (!c.inputExists) {
            args[3] = dir / "missing";
        }
        pid_t pid = Start(args);
        ASSERT_TRUE(WaitForLog(c.waitingLine)) << Log();
        auto start = Clock::now();
        kill(pid, c.signal);
        EXPECT_EQ(Wait(pid), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        std::string log = Log();
        EXPECT_NE(log.find("Quelmarin_Process recibio se\xf1"
                           "al " +
                           std::to_string(c.signal) + ". Saliendo..."),
                  std::string::npos);
        EXPECT_NE(log.find("\tQuelmarin_Exit Entry\n"), std::string::npos);
    }
}

}  // namespace
