/*
 * Runs the client's start-up on hand-built command lines and checks its return value and what it
 * leaves in the log or on standard error. Each test makes its own Client and goes through the Init
 * helper, which passes no InstanceLock, so paths such as /in and /out are never locked. The tests
 * whose start-up succeeds and logs call Quelmarin_Exit before reading the file back, so the log is
 * closed by then.
 */
#include "driver/quelmarin.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "scratch_dir.h"

namespace {

// The log's lines without their timestamps.
std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(ReadTextFile(path));
    for (std::string line; std::getline(text, line);) {
        // The first 20 characters are the timestamp; a line of 20 characters or fewer is kept
        // whole, since substr(20) would empty it or throw.
        lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
}

// Takes the arguments by value because argv holds pointers into these strings: the program name
// must go in front before any pointer is taken, as the insertion moves the strings.
int Init(Client& client, std::vector<std::string> args) {
    args.insert(args.begin(), "quelmarin");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // The terminating null is left out of argc, as for a real main.
    argv.push_back(nullptr);
    return Quelmarin_Init(client, static_cast<int>(args.size()), argv.data());
}

TEST(Init, LogsTheParameterBlockExactly) {
    ScratchDir dir;
    std::string log = dir / "client.log";
    Client client;
    // The values exercise splitting and defaults: "gw:90" gives host gw and port 90, "k2" has no
    // port and gets 8000, and the empty field in "A,,B" still takes up Terminals[1].
    ASSERT_EQ(Init(client, {"-n", "QM01", "-r", "/in",  "-o", "/out",        "-g", "gw:90",
                            "-k", "k2",   "-t", "A,,B", "-l", log + ",0,80", "-i", "127.0.0.1:9",
                            "-b", "/bk",  "-p", "5",    "-F", "farm"}),
              0);
    Quelmarin_Exit();
    const std::string pad(28, ' ');
    std::vector<std::string> expected = {
        "INFO\tInicializado con parametros: ", "INFO\t" + pad + "Name=[QM01] ",
        "INFO\t" + pad + "HostGateway=[gw] ",  "INFO\t" + pad + "PortGateway=[90] ",
        "INFO\t" + pad + "HostGateway1=[] ",   "INFO\t" + pad + "PortGateway1=[8000] ",
        "INFO\t" + pad + "HostGateway2=[k2] ", "INFO\t" + pad + "PortGateway2=[8000] ",
        "INFO\t" + pad + "RootPathIn=[/in] ",  "INFO\t" + pad + "RootPathOut=[/out] ",
        "INFO\t" + pad + "Terminals[0]=[A] ",  "INFO\t" + pad + "Terminals[1]=[] ",
        "INFO\t" + pad + "Terminals[2]=[B] ",  "INFO\t" + pad + "WaitTimeout=[21600000] ",
    };
    std::vector<std::string> lines = LogLines(log);
    ASSERT_GE(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 14), expected);
    // Whatever the connection module logs comes between; shutdown ends the log.
    EXPECT_EQ(lines.back(), "DEBUG\tQuelmarin_Exit Entry");
}

// Here -l is a bare path without the ",0,80" of the other tests: the INFO block stays out of the
// file, while a level 1 message gets in, with an empty label before its tab.
TEST(Init, LogFileWithoutRangeKeepsTheBlockOut) {
    ScratchDir dir;
    std::string log = dir / "client.log";
    Client client;
    ASSERT_EQ(Init(client, {"-n", "QM01", "-r", "/in", "-o", "/out", "-l", log}), 0);
    LOG_Write(1, "level one");
    Quelmarin_Exit();
    std::vector<std::string> lines = LogLines(log);
    EXPECT_EQ(lines, std::vector<std::string>{"\tlevel one"});
}

// A gateway no network can make reachable stops the start (exit status
// 255), with the reason on standard error and in the log already open.
TEST(Init, RefusesGatewaysThatCanNeverAnswer) {
    ScratchDir dir;
    const std::string log = dir / "client.log";
    // 99999 is above the highest TCP port, 65535, and the empty string names no host.
    for (const char* gateway : {"gw.example:99999", ""}) {
        SCOPED_TRACE(gateway);
        Client client;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Init(client, {"-l", log + ",0,80", "-n", "QM01", "-r", dir / "in", "-o",
                                dir / "out", "-g", gateway}),
                  -1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("quelmarin: option -g"), std::string::npos) << err;
        EXPECT_NE(err.find("; not starting"), std::string::npos) << err;
        EXPECT_NE(ReadTextFile(log).find("ERROR\tQuelmarin_Init option -g"), std::string::npos)
            << ReadTextFile(log);
    }
}

TEST(Init, FailsWithoutTheRequiredOptions) {
    Client client;
    EXPECT_EQ(Init(client, {"-n", "QM01", "-r", "/in"}), -1);
    EXPECT_EQ(Init(client, {}), -1);
}

}  // namespace
