// The real client program, run as a child process in temporary directories.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "scratch_dir.h"

namespace {

// getopt reports an unknown option itself, in its own words: glibc's, or
// mingw-w64's on Windows.
#ifdef _WIN32
constexpr const char* kUnknownOptionText = "unknown option";
#else
constexpr const char* kUnknownOptionText = "invalid option";
#endif

using Clock = std::chrono::steady_clock;

// Each test gets its own scratch directory and drives the client from outside: Start launches it,
// Wait collects its exit status, and the checks read the files it leaves, its two console streams
// and client.log. Run joins the first two steps for clients that end by themselves; a test that
// must act on a running client calls them separately, with WaitForLog in between.
class ClientProgram : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directory(in); }

    // Starts the client in `dir`, its output going to files there.
    std::unique_ptr<e2e::Process> Start(std::vector<std::string> args) {
        args.insert(args.begin(), QUELMARIN_CLIENT_BIN);
        // A test may run the client more than once, so the output of an earlier run is removed and
        // cannot be taken for that of the next.
        std::filesystem::remove(dir / "stdout");
        std::filesystem::remove(dir / "stderr");
        return std::make_unique<e2e::Process>(args, dir.path(), dir / "stdout", dir / "stderr");
    }

    // The exit status, or -1 when the child did not exit within `limit`
    // (it is killed then).
    int Wait(std::unique_ptr<e2e::Process> process,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        int status = process->Wait(limit);
        if (status == e2e::kStillRunning) {
            return -1;  // the Process kills it
        }
        // A negative status is moved above 1000, so -15 becomes 1015 and can be confused neither
        // with an ordinary exit status nor with the -1 for a timeout.
        return status < 0 ? 1000 - status : status;
    }

    int Run(std::vector<std::string> args) { return Wait(Start(std::move(args))); }

    // Rereads the whole log every 5 ms for up to ten seconds. Text left by an earlier run matches
    // at once, so a test starting several clients must remove the log between them.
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

    std::string Out() const { return Console(dir / "stdout"); }
    std::string Err() const { return Console(dir / "stderr"); }
    // What the client printed, with the line ends of Windows' text-mode
    // console output read as "\n".
    static std::string Console(const std::string& path) {
        std::string text = ReadTextFile(path);
#ifdef _WIN32
        std::string::size_type at = 0;
        while ((at = text.find("\r\n", at)) != std::string::npos) {
            // After the erase `at` is the index of the "\n", where the next search goes on: in
            // "a\r\nb" index 1 is erased and the search resumes at 1. A "\r" without "\n" stays.
            text.erase(at, 1);
        }
#endif
        return text;
    }
    std::string Log() const {
        return ReadTextFile(dir / "client.log");
    }
    std::vector<std::string> Required() const {
        return {"-n", "X",          "-r", in,
                "-o", dir / "out",  "-l", (dir / "client.log") + ",0,80",
                "-i", "127.0.0.1:9"};
    }

    ScratchDir dir;
    // Initialized from `dir`, which therefore has to be declared before it.
    std::string in = dir / "in";
};

TEST_F(ClientProgram, WithoutOptionsExits255AndPrintsNothing) {
    EXPECT_EQ(Run({}), 255);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "");
}

TEST_F(ClientProgram, UnknownOptionPrintsTheParserMessageAndExits255) {
    EXPECT_EQ(Run({"-n", "X", "-r", in, "-o", "out", "-q", "1"}), 255);
    EXPECT_NE(Err().find(kUnknownOptionText), std::string::npos) << Err();
    EXPECT_EQ(Out(), "");
}

TEST_F(ClientProgram, VersionAndHelpExit0) {
    EXPECT_EQ(Run({"--version"}), 0);
    EXPECT_EQ(Out(), std::string("quelmarin ") + QUELMARIN_VERSION + "\n");
    // This run replaces the captured output, so the version text has to be checked before it.
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_EQ(Out().rfind("Usage: ", 0), 0u);
}

TEST_F(ClientProgram, StopFileAtStartLogsTheParametersAndExits0) {
    WriteTextFile(in + "/QUELMARINSTOP.tmp", "");
    // A request waiting beside the stop file: that it is still there at the end shows the client
    // stopped without taking it.
    WriteTextFile(in + "/a.xml", "<MensajeADESFA/>");
    // A client with nothing to warn about prints nothing on its console.
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> args = Required();
    args.insert(args.end(), {"-t", "CAJA1"});
    EXPECT_EQ(Run(args), 0);
    std::string log = Log();
    EXPECT_NE(log.find("\tINFO\tInicializado con parametros: \n"), std::string::npos);
    EXPECT_NE(log.find("\tINFO\t" + std::string(28, ' ') + "Name=[X] \n"), std::string::npos);
    EXPECT_NE(log.find("\tINFO\t" + std::string(28, ' ') + "WaitTimeout=[21600000] \n"),
              std::string::npos);
    EXPECT_NE(log.find("Quelmarin_Process encontro archivo de stop. Saliendo..."),
              std::string::npos);
    const std::string last = "\tDEBUG\tQuelmarin_Exit Entry\n";
    // Must end the test on failure: with a shorter log the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GT(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    EXPECT_FALSE(std::filesystem::exists(in + "/QUELMARINSTOP.tmp"));
    EXPECT_TRUE(std::filesystem::exists(in + "/a.xml"));
    EXPECT_EQ(Out() + Err(), "");
}

// A stop signal ends a client blocked in its directory wait, or in the sleep
// that replaces a failed wait, at once and with status 0.
TEST_F(ClientProgram, StopSignalsEndAWaitingClient) {
#ifdef _WIN32
    GTEST_SKIP() << "no signals between Windows processes; console control events stand in "
                    "for them and need a console shared with the client";
#else
    struct Case {
        const char* name;
        bool inputExists;
        int signal;
        // Log text showing that the client has got as far as the wait; a signal sent earlier would
        // test its start-up instead.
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
            // Index 3 is the value of "-r" in Required(); the program's path is put in front only
            // later, in Start.
            args[3] = dir / "missing";
        }
        std::unique_ptr<e2e::Process> client = Start(args);
        ASSERT_TRUE(WaitForLog(c.waitingLine)) << Log();
        auto start = Clock::now();
        kill(client->pid(), c.signal);
        // The process is handed over here, so its pid has to be used before this line.
        EXPECT_EQ(Wait(std::move(client)), 0);
        // Stricter than Wait's own limit: a client ending after five seconds would pass the check
        // above and fail this one.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        std::string log = Log();
        // The literal is split because a hex escape takes every hex digit after it: the "a" of
        // "al" would become part of \xf1.
        EXPECT_NE(log.find("Quelmarin_Process recibio se\xf1"
                           "al " +
                           std::to_string(c.signal) + ". Saliendo..."),
                  std::string::npos);
        EXPECT_NE(log.find("\tQuelmarin_Exit Entry\n"), std::string::npos);
    }
#endif
}

}  // namespace
