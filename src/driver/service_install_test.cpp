/*
 * Tests the portable half of service registration: reading the setup command, quoting the
 * service's command line, checking the client options and reporting a failure. Command lines go
 * through ReadSetup, which builds an argv as main would get it, and quoted lines through
 * SplitLikeWindows, which undoes the quoting so that the result can be compared with the arguments
 * put in. The option checks and the failure report use scratch directories and a recording event
 * sink. Each setup run here is refused at the options check, so no test creates a service.
 */
#include "driver/service_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/service.h"
#include "log/event_log_test_support.h"
#include "scratch_dir.h"

namespace {

// What one call of Quelmarin_ReadServiceSetup gave: its result, the request it filled in and the
// reason for a refusal.
struct Read {
    bool ok;
    ServiceSetupRequest request;
    std::string error;
};

// Takes the arguments by value because argv needs writable strings that live through the call. The
// program name is inserted before the pointers are collected, since an insertion moves the
// strings. The request keeps its own copies, so it outlives args.
Read ReadSetup(std::vector<std::string> args) {
    args.insert(args.begin(), "quelmarin");
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    Read read;
    read.ok = Quelmarin_ReadServiceSetup(static_cast<int>(pointers.size()), pointers.data(),
                                         read.request, read.error);
    return read;
}

using Command = ServiceSetupRequest::Command;

TEST(ServiceInstall, ReadsTheCommandItsOwnOptionsAndTheClientOptions) {
    // The command counts only as argv[1]. Here that is -n, so the line is an ordinary client run:
    // accepted, with no command.
    Read plain = ReadSetup({"-n", "X", "--install-service"});
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.request.command, Command::None);

    // Reading the command's own options ends at -n, the first argument it does not know. The
    // second --service-name therefore goes to the client and leaves QM2 in place.
    Read install = ReadSetup({"--install-service", "--service-name", "QM2", "--start", "--account",
                              ".\\farmacia", "-n", "X", "--service", "--service-name", "Y"});
    ASSERT_TRUE(install.ok) << install.error;
    EXPECT_EQ(install.request.command, Command::Install);
    EXPECT_EQ(install.request.name, "QM2");
    EXPECT_EQ(install.request.account, ".\\farmacia");
    EXPECT_TRUE(install.request.start);
    // Its own options come first; what follows is the client's, --service aside.
    EXPECT_EQ(install.request.clientArgs,
              (std::vector<std::string>{"-n", "X", "--service-name", "Y"}));

    Read defaults = ReadSetup({"--uninstall-service"});
    ASSERT_TRUE(defaults.ok);
    EXPECT_EQ(defaults.request.command, Command::Uninstall);
    EXPECT_EQ(defaults.request.name, "Quelmarin");

    // The installer's own steps: the client options go with the configure.
    Read configure = ReadSetup({"--configure-service", "--start", "-n", "X"});
    ASSERT_TRUE(configure.ok) << configure.error;
    EXPECT_EQ(configure.request.command, Command::Configure);
    EXPECT_TRUE(configure.request.start);
    EXPECT_EQ(configure.request.clientArgs, (std::vector<std::string>{"-n", "X"}));
    Read stop = ReadSetup({"--stop-service", "--service-name", "QM2"});
    ASSERT_TRUE(stop.ok) << stop.error;
    EXPECT_EQ(stop.request.command, Command::Stop);
    EXPECT_EQ(stop.request.name, "QM2");

    // --start belongs to install and configure, --account to install alone; elsewhere they count
    // as unexpected arguments, as client options do after stop and uninstall. A name must have a
    // value and no slash, since it becomes part of a registry key.
    const std::vector<std::vector<std::string>> refused = {
        {"--stop-service", "--start"},
        {"--stop-service", "-n", "X"},
        {"--install-service", "--service-name"},
        {"--install-service", "--service-name", ""},
        {"--install-service", "--service-name", "a\\b"},
        {"--uninstall-service", "-n", "X"},
        {"--uninstall-service", "--account", "x"},
        {"--uninstall-service", "--start"},
    };
    for (const auto& args : refused) {
        Read read = ReadSetup(args);
        EXPECT_FALSE(read.ok) << args.back();
        EXPECT_FALSE(read.error.empty());
    }
}

// Read back by the rules of the Windows command-line parser: what is quoted
// must come back as it was.
std::vector<std::string> SplitLikeWindows(const std::string& line) {
    std::vector<std::string> args;
    // One index runs through all the loops below; each leaves it on the first character it did not
    // consume.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string arg;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            if (!quoted && (line[i] == ' ' || line[i] == '\t')) {
                break;
            }
            // Backslashes mean nothing until the character after them is known, so a whole run is
            // counted first.
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            // Before a quote, each pair is one backslash and an odd one left over makes the quote
            // literal. The argument a\\"b is written with 2 * 2 + 1 = 5 backslashes before its
            // quote: 5 / 2 gives two back, and the odd one keeps the quote as text.
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
            } else {
                arg.append(backslashes, '\\');
                if (i >= line.size()) {
                    break;
                }
                if (!quoted && (line[i] == ' ' || line[i] == '\t')) {
                    break;
                }
                arg += line[i];
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(ServiceInstall, TheServiceCommandLineReadsBackArgumentForArgument) {
    // Covers blanks inside a path, a closing backslash with and without quotes around it, quotes
    // inside the text, and backslashes right before a quote.
    const std::vector<std::string> args = {
        "-r", "C:\\Farmacia Central\\entrada", "-o", "C:\\out\\", "-n", "", "-t", "say \"hi\"",
        "-b", "C:\\trailing slash\\",          "-l", "a\\\\\"b"};
    const std::string program = "C:\\Program Files\\Quelmarin\\quelmarin.exe";
    const std::string line = Quelmarin_ServiceCommandLine(program, args);
    std::vector<std::string> expected = {program, kServiceOption};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(SplitLikeWindows(line), expected) << line;
    // Backslashes alone call for no quotes.
    EXPECT_EQ(Quelmarin_QuoteArgument("C:\\plain\\path"), "C:\\plain\\path");
}

TEST(ServiceInstall, TheClientOptionsAreCheckedAndGiveTheStopTime) {
    ScratchDir dir;
    ServiceSetupRequest request;
    request.command = Command::Install;
    request.clientArgs = {"-n", "X", "-r", dir.path()};  // no -o
    uint32_t stopMs = 0;
    EXPECT_FALSE(Quelmarin_CheckServiceOptions("quelmarin", request, stopMs));
    // Complete this time, so the refusal has to come from the value of -C.
    request.clientArgs = {"-n", "X", "-r", dir.path(), "-o", dir.path(), "-C", "0"};
    EXPECT_FALSE(Quelmarin_CheckServiceOptions("quelmarin", request, stopMs));

    request.clientArgs = {"-n", "X", "-r", dir.path(), "-o", dir.path(), "-C", "7", "-R", "40"};
    ASSERT_TRUE(Quelmarin_CheckServiceOptions("quelmarin", request, stopMs));
    // The expected time comes from the same function with the same two time-outs, so the test does
    // not depend on how the hint is worked out.
    Settings settings;
    settings.ConnectTimeout = 7;
    settings.AnswerTimeout = 40;
    EXPECT_EQ(stopMs, Quelmarin_StopWaitHintMs(settings));
    // An answer may take 40 seconds, 40000 ms, and the stop has to outlast it.
    EXPECT_GT(stopMs, 40000u);
}

// Windows refuses a second service whose display name another has.
TEST(ServiceInstall, EachServiceNameHasItsOwnDisplayName) {
    EXPECT_EQ(Quelmarin_ServiceDisplayName("Quelmarin"), kServiceDisplayName);
    EXPECT_EQ(Quelmarin_ServiceDisplayName("QuelmarinB"),
              std::string(kServiceDisplayName) + " (QuelmarinB)");
    // Neither is the default name, so both carry their own in parentheses.
    EXPECT_NE(Quelmarin_ServiceDisplayName("QuelmarinB"), Quelmarin_ServiceDisplayName("QM2"));
}

// A gateway no network can reach stops the install, with the client's
// reason, instead of a service that answers every request by itself.
TEST(ServiceInstall, GatewaysThatCanNeverAnswerStopTheInstall) {
    ScratchDir dir;
    ServiceSetupRequest request;
    request.command = Command::Install;
    uint32_t stopMs = 0;
    // Among these are ports outside 1 to 65535 and an address without a host.
    for (const char* gateway : {"gw.example:99999", "", ":8000", "gw:0"}) {
        SCOPED_TRACE(gateway);
        request.clientArgs = {"-n", "X", "-r", dir / "in", "-o", dir / "out", "-g", gateway};
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(Quelmarin_CheckServiceOptions("quelmarin", request, stopMs));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Both phrases together show that the command line passed as complete and that the gateway
        // check refused it.
        EXPECT_NE(err.find("quelmarin: option -g"), std::string::npos) << err;
        EXPECT_NE(err.find("; not installing"), std::string::npos) << err;
    }
}

// An installer keeps neither the program's output nor a console: a refused
// install or configure is also an event log entry with the client's reason.
TEST(ServiceInstall, AFailedInstallOrConfigureIsAnEventWithTheReason) {
    ScratchDir dir;
    for (Command command : {Command::Install, Command::Configure}) {
        ServiceSetupRequest request;
        request.command = command;
        request.name = "QuelmarinB";
        request.clientArgs = {"-n", "X", "-r", dir / "in", "-o", dir / "out", "-g", "gw:99999"};
        // Passing a sink keeps the report out of the system's own event log.
        RecordedEvents events;
        ::testing::internal::CaptureStderr();
        // The options check fails before any platform step, so the status is 255 on every system.
        EXPECT_EQ(Quelmarin_ServiceSetup("quelmarin", request, &events), 255);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("port 99999"), std::string::npos) << err;  // still on standard error
        // Has to stop the test when it fails, since the next line takes the first entry.
        ASSERT_EQ(events.Of(EventId::InstallFailed).size(), 1u);
        const RecordedEvents::Entry& entry = *events.Of(EventId::InstallFailed)[0];
        EXPECT_EQ(entry.type, EventType::Error);
        // A search backwards from position 0 can match only at the start, so this compares the
        // beginning of the entry and allows text after it.
        EXPECT_EQ(entry.text.rfind("service [QuelmarinB], exit status 255: quelmarin: option -g: "
                                   "port 99999 of gateway [gw] is not 1 to 65535; not installing",
                                   0),
                  0u)
            << entry.text;
    }
}

}  // namespace
