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

    // The client's own install or uninstall command, as an installer runs it.
    Result Setup(const std::vector<std::string>& args) {
        const std::string output = dir.sub("setup" + std::to_string(++calls_) + ".out");
        std::vector<std::string> command = {ClientBin()};
        command.insert(command.end(), args.begin(), args.end());
        Process setup(command, "", output);
        int status = setup.Wait(60s);
        return {status, ReadConsole(output)};
    }

    // One of the service's optional settings, read back through the service
    // API; empty when the service manager does not know the setting (Wine
    // lacks some), which the install command must then have said.
    std::vector<BYTE> Config2(DWORD level, const std::string& installOutput,
                              const std::string& what) {
        std::vector<BYTE> buffer(8192);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager == nullptr
                                ? nullptr
                                : OpenServiceA(manager, name_.c_str(), SERVICE_QUERY_CONFIG);
        DWORD needed = 0;
        if (service == nullptr ||
            !QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  &needed)) {
            const DWORD error = GetLastError();
            buffer.clear();
            if (error == ERROR_INVALID_LEVEL) {
                EXPECT_NE(installOutput.find("cannot set the " + what), std::string::npos)
                    << installOutput;
                printf("note: this service manager does not keep the %s\n", what.c_str());
            } else {
                ADD_FAILURE() << "QueryServiceConfig2W " << what << ": error " << error;
            }
        }
        if (service != nullptr) {
            CloseServiceHandle(service);
        }
        if (manager != nullptr) {
            CloseServiceHandle(manager);
        }
        return buffer;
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
    // The log is opened while the options are read: -l before the bad one.
    std::vector<std::string> args = {ClientBin(), "--service", "-l", logPath + ",0,80",
                                     "-n",        "CLI1",      "-r", in,
                                     "-o",        out,         "-C", "0"};
    ASSERT_NO_FATAL_FAILURE(Create(args));
    Sc({"start", name_});
    ASSERT_TRUE(WaitForState("STOPPED")) << Query();
    const std::string query = Query();
    EXPECT_EQ(Field(query, "WIN32_EXIT_CODE"), ERROR_SERVICE_SPECIFIC_ERROR) << query;
    EXPECT_EQ(Field(query, "SERVICE_EXIT_CODE"), 255) << query;
    // A service has no standard error: the reason is in the log it had open.
    EXPECT_NE(Log().find("\tERROR\tQuelmarin_Main no se pudo iniciar: "), std::string::npos)
        << Log();
    EXPECT_NE(Log().find("-C"), std::string::npos) << Log();
}

// What an installer runs: the service set up for an unattended machine, read
// back through the service API; it answers a request; the uninstall command
// stops and removes it and its event log source, keeping the working
// directory's files.
TEST_F(ClientService, InstallCommandSetsUpTheServiceAndUninstallKeepsTheState) {
    Gateway gateway(dir);
    std::vector<std::string> client = ServiceArgs(gateway);
    client.erase(client.begin(), client.begin() + 2);  // the program and --service
    std::vector<std::string> install = {"--install-service", "--service-name", name_};
    install.insert(install.end(), client.begin(), client.end());
    Result installed = Setup(install);
    ASSERT_EQ(installed.status, 0) << installed.output;
    created_ = true;

    const std::string& said = installed.output;
    auto description = Config2(SERVICE_CONFIG_DESCRIPTION, said, "description");
    if (!description.empty()) {
        const wchar_t* text =
            reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription;
        EXPECT_TRUE(text != nullptr &&
                    std::wstring(text).find(L"prescription") != std::wstring::npos);
    }
    auto delayed = Config2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, said, "delayed automatic start");
    if (!delayed.empty()) {
        EXPECT_TRUE(
            reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart);
    }
    auto failure = Config2(SERVICE_CONFIG_FAILURE_ACTIONS, said, "failure actions");
    if (!failure.empty()) {
        auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
        EXPECT_EQ(actions->dwResetPeriod, 86400u);
        ASSERT_EQ(actions->cActions, 3u);
        EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
        EXPECT_EQ(actions->lpsaActions[0].Delay, 60000u);
        EXPECT_EQ(actions->lpsaActions[2].Delay, 300000u);
    }
    auto flag = Config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, said, "failure actions flag");
    if (!flag.empty()) {
        EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())
                        ->fFailureActionsOnNonCrashFailures);
    }
    auto preshutdown = Config2(SERVICE_CONFIG_PRESHUTDOWN_INFO, said, "pre-shutdown time-out");
    if (!preshutdown.empty()) {
        // The same bound as the stop's wait hint: -C 1 -R 1 gives 17 seconds.
        EXPECT_EQ(
            reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(preshutdown.data())->dwPreshutdownTimeout,
            17000u);
    }

    HKEY key = nullptr;
    const std::string source =
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name_;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, source.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char file[MAX_PATH] = "";
    DWORD size = sizeof file;
    EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(file), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_NE(std::string(file).find("quelmarin"), std::string::npos) << file;

    // Installed again with other options: updated in place.
    Result again = Setup(install);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("updated"), std::string::npos) << again.output;

    // State of an earlier run, which the client only ever adds to.
    WriteFile(dir.sub("trxautorespvalid.txt"), "kept\r\n");
    Result started = Sc({"start", name_});
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(WaitForState("RUNNING")) << Query() << Log();
    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();

    Result removed = Setup({"--uninstall-service", "--service-name", name_});
    EXPECT_EQ(removed.status, 0) << removed.output;
    created_ = false;
    EXPECT_TRUE(LogHas("Quelmarin_Exit Entry")) << Log();  // stopped, not killed
    EXPECT_NE(Sc({"query", name_}).status, 0) << "the service is still there";
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, source.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(dir.sub("trxautorespvalid.txt")).rfind("kept\r\n", 0), 0u);
}

// A service set to start automatically that is stopped is a client nobody
// answers for: --status says it needs a person (exit 2), found through the
// service manager without --workdir, and from its working directory with it.
TEST_F(ClientService, StatusSeesAnAutomaticServiceThatIsStopped) {
    Gateway gateway(dir);
    std::vector<std::string> install = {"--install-service", "--service-name", name_};
    std::vector<std::string> client = ServiceArgs(gateway);
    install.insert(install.end(), client.begin() + 2, client.end());
    Result installed = Setup(install);
    ASSERT_EQ(installed.status, 0) << installed.output;
    created_ = true;
    const std::string wanted =
        "the client is not running while its service " + name_ + " starts automatically";

    Result byName = Setup({"--status", "--instance", name_});
    EXPECT_EQ(byName.status, 2) << byName.output;
    EXPECT_NE(byName.output.find(wanted), std::string::npos) << byName.output;
    Result byWorkDir = Setup({"--status", "--workdir", dir.path()});
    EXPECT_EQ(byWorkDir.status, 2) << byWorkDir.output;
    EXPECT_NE(byWorkDir.output.find(wanted), std::string::npos) << byWorkDir.output;

    // Running, it is all well again.
    ASSERT_EQ(Sc({"start", name_}).status, 0);
    ASSERT_TRUE(WaitForState("RUNNING")) << Query() << Log();
    ASSERT_TRUE(WaitFor(
        [&] {
            return Setup({"--status", "--workdir", dir.path()}).status == 0;
        },
        30s))
        << Setup({"--status", "--workdir", dir.path()}).output;
}

// A start that fails after the options were accepted (here the output
// directory inside the input one, which only a start looks at) leaves no
// service behind pointing at a program an installer is about to remove, and
// no event log source; the reason is on standard error.
TEST_F(ClientService, InstallWhoseStartFailsRemovesWhatItMade) {
    std::vector<std::string> install = {"--install-service",
                                        "--service-name",
                                        name_,
                                        "--start",
                                        "--workdir",
                                        dir.path(),
                                        "-n",
                                        "CLI1",
                                        "-r",
                                        in,
                                        "-o",
                                        in + "\\inner",
                                        "-l",
                                        logPath + ",0,80"};
    Result installed = Setup(install);
    created_ = installed.status == 0;
    EXPECT_EQ(installed.status, 255) << installed.output;
    EXPECT_NE(installed.output.find("stopped as it started"), std::string::npos)
        << installed.output;
    EXPECT_NE(installed.output.find("removed again what this install made: the service and its "
                                    "event log source"),
              std::string::npos)
        << installed.output;
    EXPECT_NE(Sc({"query", name_}).status, 0) << "the service is still there";
    HKEY key = nullptr;
    const std::string source =
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name_;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, source.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    // The client's own reason went to its log.
    EXPECT_NE(Log().find("is inside input directory"), std::string::npos) << Log();
}

// Windows refuses a second service whose display name another has: each
// service name has its own.
TEST_F(ClientService, TwoServicesInstallSideBySide) {
    Gateway gateway(dir);
    std::vector<std::string> client = ServiceArgs(gateway);
    client.erase(client.begin(), client.begin() + 2);
    const std::string second = name_ + "B";
    for (const std::string& name : {name_, second}) {
        std::vector<std::string> install = {"--install-service", "--service-name", name};
        install.insert(install.end(), client.begin(), client.end());
        Result installed = Setup(install);
        EXPECT_EQ(installed.status, 0) << name << ": " << installed.output;
        created_ = true;
    }
    Result removed = Setup({"--uninstall-service", "--service-name", second});
    EXPECT_EQ(removed.status, 0) << removed.output;
}

TEST_F(ClientService, InstallCommandRefusesIncompleteClientOptions) {
    Result refused = Setup({"--install-service", "--service-name", name_, "-n", "CLI1"});
    EXPECT_EQ(refused.status, 255) << refused.output;
    EXPECT_NE(Sc({"query", name_}).status, 0) << "a service was created";
}

}  // namespace
