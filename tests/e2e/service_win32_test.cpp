// The client as a Windows service, driven the way an administrator drives it:
// sc create with the client's command line as binPath, sc start, a request
// answered through the gateway simulator, sc stop, sc query, sc delete. Under
// Wine the service manager is the test prefix's own services.exe, reached
// through the wineserver this test runs in.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReadConsole  // the harness's, not the console API's

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/client_fixture.h"

namespace {

using namespace e2e;

class ClientService : public ClientExchange {
  protected:
    ~ClientService() override {
        if (created_) {  // a failed test leaves no service behind
            Sc({"stop", name_});
            WaitForState("STOPPED");
            Sc({"delete", name_});
        }
    }

    struct Result {
        int status;
        std::string output;
    };

    // sc.exe of the system directory, with `args`.
    Result Sc(std::vector<std::string> args) {
        char system[MAX_PATH];
        UINT length = GetSystemDirectoryA(system, MAX_PATH);
        args.insert(args.begin(), std::string(system, length) + "\\sc.exe");
        const std::string output = dir.sub("sc" + std::to_string(++calls_) + ".out");
        Process sc(args, "", output);
        int status = sc.Wait(30s);
        return {status, ReadConsole(output)};
    }

    void Create(const std::vector<std::string>& clientArgs) {
        Result created = Sc({"create", name_, "binPath=", CommandLine(clientArgs)});
        ASSERT_EQ(created.status, 0) << created.output;
        created_ = true;
    }

    // The number sc query shows after "`field` :" (-1 when not shown).
    long Field(const std::string& query, const std::string& field) {
        size_t at = query.find(field);
        if (at == std::string::npos || (at = query.find(':', at)) == std::string::npos) {
            return -1;
        }
        return strtol(query.c_str() + at + 1, nullptr, 10);
    }

    std::string Query() { return Sc({"query", name_}).output; }

    bool WaitForState(const std::string& state) {
        return WaitFor(
            [&] {
                std::string query = Query();
                size_t at = query.find("STATE");
                return at != std::string::npos &&
                       query.substr(at, query.find('\n', at) - at).find(state) != std::string::npos;
            },
            30s);
    }

    // The client's options as a service's command line has them.
    std::vector<std::string> ServiceArgs(const Gateway& gateway) {
        std::vector<std::string> args = Args(gateway.address(), DeadAddress(), DeadAddress());
        args.insert(args.begin() + 1, "--service");
        // A service starts in the system directory: its files go where the test looks.
        args.insert(args.begin() + 2, {"--workdir", dir.path()});
        return args;
    }

    const std::string name_ = "QuelmarinTest" + std::to_string(GetCurrentProcessId());
    bool created_ = false;
    int calls_ = 0;
};

TEST_F(ClientService, StartsAnswersAStopsWithExit0AndIsDeleted) {
    Gateway gateway(dir);
    ASSERT_NO_FATAL_FAILURE(Create(ServiceArgs(gateway)));
    Result started = Sc({"start", name_});
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(WaitForState("RUNNING")) << Query() << Log();
    EXPECT_TRUE(LogHas("Quelmarin_Main corriendo como servicio de Windows")) << Log();

    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    ASSERT_EQ(Requests(gateway).size(), 1u);
    EXPECT_EQ(Requests(gateway)[0].tag, "CLI1");
    EXPECT_NE(Response("r.xml").find("<CodRtaGeneral>00</CodRtaGeneral>"), std::string::npos)
        << Response("r.xml");

    Result stopped = Sc({"stop", name_});
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    ASSERT_TRUE(WaitForState("STOPPED")) << Query() << Log();
    const std::string query = Query();
    EXPECT_EQ(Field(query, "WIN32_EXIT_CODE"), 0) << query;
    EXPECT_TRUE(
        LogHas("Quelmarin_Process recibio se\xf1"
               "al 15. Saliendo..."))
        << Log();
    EXPECT_TRUE(LogHas("Quelmarin_Exit Entry")) << Log();

    Result deleted = Sc({"delete", name_});
    EXPECT_EQ(deleted.status, 0) << deleted.output;
    created_ = false;
    EXPECT_NE(Sc({"query", name_}).status, 0) << "the service is still there";
}

// A command line the client refuses: the service stops at once and reports
// the client's exit status, 255, as its own.
TEST_F(ClientService, FailedStartUpIsReportedAsTheServiceExitCode) {
    std::vector<std::string> args = {ClientBin(), "--service", "-n", "CLI1",
                                     "-r",        in,          "-l", logPath + ",0,80"};  // no -o
    ASSERT_NO_FATAL_FAILURE(Create(args));
    Sc({"start", name_});
    ASSERT_TRUE(WaitForState("STOPPED")) << Query();
    const std::string query = Query();
    EXPECT_EQ(Field(query, "WIN32_EXIT_CODE"), ERROR_SERVICE_SPECIFIC_ERROR) << query;
    EXPECT_EQ(Field(query, "SERVICE_EXIT_CODE"), 255) << query;
}

}  // namespace
