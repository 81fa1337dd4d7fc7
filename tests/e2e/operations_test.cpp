// What an administrator or support staff run beside the client: the working
// directory option, the status report and the resubmission of an interrupted
// request, with the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

class Operations : public ClientExchange {
  protected:
    // The client's usual arguments, without -b, so that the backup copies
    // go to the working directory too.
    std::vector<std::string> ArgsWithoutBackup(const std::vector<std::string>& extra) {
        std::vector<std::string> args = Args(DeadAddress(), DeadAddress(), DeadAddress(), extra);
        auto b = std::find(args.begin(), args.end(), "-b");
        args.erase(b, b + 2);
        return args;
    }

    // Runs the client program to its end; its exit status, or -1.
    int RunTool(const std::vector<std::string>& args) {
        std::vector<std::string> full = {ClientBin()};
        full.insert(full.end(), args.begin(), args.end());
        Process tool(full, dir.path(), dir.sub("tool.out"), dir.sub("tool.err"));
        int status = tool.Wait(20s);
        return status == kStillRunning ? -1 : status;
    }
    std::string ToolOut() const { return ReadConsole(dir.sub("tool.out")); }
    std::string ToolErr() const { return ReadConsole(dir.sub("tool.err")); }

    static bool Has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

// The numbering, the queue and the backup copy go into the directory
// --workdir names, relative to where the client was started or absolute;
// none into the directory it was started in.
TEST_F(Operations, WorkDirHoldsTheClientsOwnFiles) {
    for (bool relative : {true, false}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        const std::string name = relative ? "work-relative" : "work-absolute";
        const std::string work = dir.sub(name, true);
        Start(ArgsWithoutBackup({"--workdir", relative ? name : work}));
        DropFile(in + "/r.xml", SampleRequest());
        ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
        StopClient();

        std::vector<std::string> files = ListDir(work);
        for (const char* own : {"anio.txt", "nroaut.txt", "trxautoresp.txt", "r.xml"}) {
            EXPECT_TRUE(Has(files, own)) << own;
        }
        for (const std::string& stray : ListDir(dir.path())) {
            EXPECT_TRUE(stray.rfind("work-", 0) == 0 || stray == "in" || stray == "out" ||
                        stray == "backup" || stray == "client.log" || stray == "client.out")
                << stray;
        }
        // The parameter block is the same with or without the option.
        EXPECT_EQ(Log().find("workdir"), std::string::npos);
        EXPECT_EQ(Log().find(name), std::string::npos);
        std::remove(logPath.c_str());
        std::remove((out + "/r.xml").c_str());
    }
}

// The message names the directory with the client's own bytes: a redirected
// standard error (a file, a pipe, a script) gets "Pe\xf1a" unchanged on every
// system; only a console window gets it converted, on Windows.
TEST_F(Operations, WorkDirThatCannotBeEnteredFailsStartUp) {
    WriteFile(dir.sub("plain-file"), "");
    for (const std::string& work : {dir.sub("missing"), dir.sub("plain-file"),
                                    dir.sub("Pe\xf1"
                                            "a")}) {
        SCOPED_TRACE(work);
        EXPECT_EQ(RunTool({"-n", "CLI1", "-r", in, "-o", out, "-t", "T1", "--workdir", work, "-l",
                           logPath + ",0,80"}),
                  255);
        EXPECT_NE(ToolErr().find("--workdir " + work + ": "), std::string::npos) << ToolErr();
        EXPECT_NE(Log().find("\tERROR\tQuelmarin_Init directorio de trabajo [" + work + "]: "),
                  std::string::npos)
            << Log();
        EXPECT_EQ(Log().find("Inicializado con parametros"), std::string::npos);
        EXPECT_FALSE(Exists(dir.sub("anio.txt")));
        EXPECT_FALSE(Exists(work + "/anio.txt"));
    }
}

// Support staff's round: the status after the client answered by itself, an
// interrupted request found, resubmitted, and answered by the next client.
TEST_F(Operations, StatusAndResubmissionThroughTheProgram) {
    const std::string work = dir.sub("work", true);
    Start(ArgsWithoutBackup({"--workdir", work}));
    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    StopClient();

    // Its own authorization is owed to the gateway, and no client runs to
    // forward it: the client is down.
    EXPECT_EQ(RunTool({"--status", "--workdir", work, "-r", in, "--json"}), 2) << ToolErr();
    std::string json = ToolOut();
    EXPECT_EQ(json.find("{\"exit_code\":2,"), 0u) << json;
    EXPECT_NE(json.find("\"queue\":{\"records\":1,\"oldest\":\"I"), std::string::npos) << json;
    EXPECT_NE(json.find("\"set_aside\":{\"input_directory\":"), std::string::npos) << json;
    EXPECT_NE(json.find("\"attention\":[\"the client is not running while 1 own authorization "
                        "waits in the queue to be forwarded\"]"),
              std::string::npos)
        << json;
    // What follows is about the interrupted request alone: the queue is
    // taken away, as if forwarded.
    std::remove((work + "/trxautoresp.txt").c_str());

    // The client was stopped while r.xml was in hand: its answer is lost.
    std::remove((out + "/r.xml").c_str());
    WriteFile(work + "/quelmarin.enproceso", "r.xml\n./r.xml\n");
    EXPECT_EQ(RunTool({"--status", "--workdir", work, "-r", in}), 1);
    EXPECT_NE(ToolOut().find("Interrupted: r.xml got no answer; backup copy ./r.xml"),
              std::string::npos)
        << ToolOut();

    EXPECT_EQ(RunTool({"--resubmit-interrupted", "--workdir", work, "-r", in}), 0) << ToolErr();
    EXPECT_EQ(ReadFile(in + "/r.xml"), SampleRequest());
    EXPECT_EQ(RunTool({"--status", "--workdir", work, "-r", in}), 0) << ToolOut();
    EXPECT_EQ(RunTool({"--resubmit-interrupted", "--workdir", work, "-r", in}), 1);

    Start(ArgsWithoutBackup({"--workdir", work}));
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    StopClient();
    EXPECT_EQ(Log().find("quedo interrumpida"), std::string::npos);
}

// A client that is not running while a request has waited for it is down:
// the report leads with it and exits with 2, as text and as JSON. A request
// just dropped is not yet a sign of it.
TEST_F(Operations, StatusOfADeadClientWithARequestWaiting) {
    const std::string work = dir.sub("work", true);
    const std::string request = in + "/r.xml";
    WriteFile(request, SampleRequest());
    EXPECT_EQ(RunTool({"--status", "--workdir", work, "-r", in}), 0) << ToolOut();
    EXPECT_NE(ToolOut().find(": 1 request, the oldest for "), std::string::npos) << ToolOut();

    std::filesystem::last_write_time(
        request, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));
    EXPECT_EQ(RunTool({"--status", "--workdir", work, "-r", in}), 2) << ToolOut();
    const std::string text = ToolOut();
    EXPECT_NE(text.find("Client: not running\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": 1 request, the oldest for 10 min\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Status: needs a person:\n  - the client is not running while 1 request "
                        "waits in "),
              std::string::npos)
        << text;

    EXPECT_EQ(RunTool({"--status", "--workdir", work, "-r", in, "--json"}), 2) << ToolErr();
    const std::string json = ToolOut();
    EXPECT_NE(json.find("{\"exit_code\":2,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"serving\":{\"down\":true,\"unit\":null,\"enabled\":null,"
                        "\"waiting_requests\":1,\"oldest_waiting_age\":6"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"attention\":[\"the client is not running while 1 request waits in "),
              std::string::npos)
        << json;
}

TEST_F(Operations, StatusOfAWorkDirThatCannotBeEntered) {
    EXPECT_EQ(RunTool({"--status", "--workdir", dir.sub("missing"), "--json"}), 2);
    EXPECT_NE(ToolOut().find("\"readable\":false"), std::string::npos) << ToolOut();
    EXPECT_NE(ToolErr().find("--workdir"), std::string::npos) << ToolErr();
}

}  // namespace
}  // namespace e2e
