// The service's command line and stop wait hint, and --service refused where
// there is no Service Control Manager. The service itself is run under the
// Service Control Manager by tests/e2e/service_win32_test.cpp.
#include "driver/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "scratch_dir.h"

namespace {

using Strings = std::vector<std::string>;

// argv-style pointers into `args`.
std::vector<char*> Argv(Strings& args) {
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

TEST(Service, RequestedOnlyByTheOptionBeforeTheEndOfOptions) {
    struct Case {
        Strings args;
        bool requested;
    };
    const Case cases[] = {
        {{"quelmarin", "--service", "-n", "CLI1"}, true},
        {{"quelmarin", "-n", "CLI1", "--service"}, true},
        {{"quelmarin", "-n", "CLI1"}, false},
        {{"quelmarin", "--", "--service"}, false},
        {{"quelmarin", "--services"}, false},
        {{"--service"}, false},  // the program's own name
    };
    for (Case c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<char*> argv = Argv(c.args);
        EXPECT_EQ(Quelmarin_ServiceRequested(static_cast<int>(c.args.size()), argv.data()),
                  c.requested);
    }
}

TEST(Service, ArgumentsAreTheCommandLineWithoutTheOptionThenThoseOfTheStart) {
    struct Case {
        Strings own;
        Strings start;  // [0] is the service's name
        Strings expected;
    };
    const Case cases[] = {
        {{"C:\\q\\quelmarin.exe", "--service", "-n", "CLI1", "-r", "in"},
         {"Quelmarin"},
         {"C:\\q\\quelmarin.exe", "-n", "CLI1", "-r", "in"}},
        // Arguments given to the start come after, so they win.
        {{"quelmarin", "-n", "CLI1", "--service", "-T", "1000"},
         {"Quelmarin", "-T", "200", "--service"},
         {"quelmarin", "-n", "CLI1", "-T", "1000", "-T", "200"}},
        // After "--" nothing is an option, --service included.
        {{"quelmarin", "--service", "--", "--service"},
         {"Quelmarin", "x"},
         {"quelmarin", "--", "--service", "x"}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.own) + testing::PrintToString(c.start));
        std::vector<char*> own = Argv(c.own);
        std::vector<char*> start = Argv(c.start);
        EXPECT_EQ(Quelmarin_ServiceArguments(static_cast<int>(c.own.size()), own.data(),
                                             static_cast<int>(c.start.size()), start.data()),
                  c.expected);
    }
}

TEST(Service, StopWaitHintCoversWhatIsInHandWhenTheStopComes) {
    Settings settings;
    // One request: three gateways and three connectivity hosts (5 s each),
    // one answer (30 s), and 10 s for the files; longer than a keep-alive
    // and the one forwarded record in flight (5 + 5 + 30 s).
    EXPECT_EQ(Quelmarin_StopWaitHintMs(settings), (6 * 5 + 30 + 10) * 1000u);
    settings.ConnectTimeout = 1;
    settings.AnswerTimeout = 1;
    EXPECT_EQ(Quelmarin_StopWaitHintMs(settings), (6 + 1 + 10) * 1000u);
    settings.ConnectTimeout = INT32_MAX / 1000;
    settings.AnswerTimeout = INT32_MAX / 1000;
    EXPECT_EQ(Quelmarin_StopWaitHintMs(settings), UINT32_MAX);
}

// Outside the Service Control Manager --service cannot run: on POSIX there is
// none, on Windows the client was started from a console.
TEST(Service, RefusedOutsideTheServiceControlManager) {
    ScratchDir dir;
    {
        e2e::Process client({e2e::ClientBin(), "--service", "-n", "CLI1", "-r", dir / "in", "-o",
                             dir / "out", "-l", (dir / "client.log") + ",0,80"},
                            dir.path(), dir / "stdout", dir / "stderr");
        EXPECT_EQ(client.Wait(), 255);
    }
    const std::string error = ReadTextFile(dir / "stderr");
#ifdef _WIN32
    EXPECT_NE(error.find("--service: not started by the Service Control Manager"),
              std::string::npos)
        << error;
#else
    EXPECT_NE(error.find("--service runs the client as a Windows service and is for Windows only"),
              std::string::npos)
        << error;
#endif
    EXPECT_EQ(ReadTextFile(dir / "stdout"), "");
    // Nothing ran: no log was opened.
    EXPECT_FALSE(std::filesystem::exists(dir / "client.log"));
}

}  // namespace
