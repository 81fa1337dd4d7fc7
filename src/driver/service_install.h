// Registering the client as a Windows service, for an installer or an
// administrator:
//
//   quelmarin --install-service [--service-name NAME] [--account ACCOUNT] [--start]
//             <client options>
//   quelmarin --uninstall-service [--service-name NAME]
//   quelmarin --configure-service [--service-name NAME] [--start] <client options>
//   quelmarin --stop-service [--service-name NAME]
//
// Installing checks the client options as a run would, then creates the
// service (or updates one of that name) to start this program with
// "--service" and those options: automatic start, delayed after boot; a
// restart a minute after a failure (twice, then after five minutes, the count
// starting over after a day), a non-zero exit counting as a failure; a
// pre-shutdown time-out as long as the stop may take; a description; and the
// event log source of the same name, whose messages are in this program.
// With --start the service is started at the end (a running one is left
// running, with its old options until its next start).
// Uninstalling stops the service, waits for it to end and removes it and its
// event log source; the working directory (queue, numbering) stays.
// An install that fails removes what it made (the service, the event log
// source); a service it only updated keeps the new settings.
//
// The Windows installer creates, stops and removes the service through its
// own service tables, with rollback; what those cannot carry is left to
// --configure-service, run on the service the installer made: the same check
// of the client options, then the delayed start, recovery, pre-shutdown
// time-out and description, and with --start the start itself, waiting until
// the service runs (a service that stops at once fails the command, with its
// exit codes). --stop-service stops a service and waits for it, for the
// installer's rollback.
//
// Install and configure failures are reported on standard error (exit
// status 255) and in the event log (entry 10, source NAME), since an
// installer keeps neither the program's output nor a console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kInstallServiceOption = "--install-service";
inline constexpr const char* kUninstallServiceOption = "--uninstall-service";
inline constexpr const char* kConfigureServiceOption = "--configure-service";
inline constexpr const char* kStopServiceOption = "--stop-service";
inline constexpr const char* kDefaultServiceName = "Quelmarin";
// The account's well-known name, which the Service Control Manager takes
// in every language of Windows.
inline constexpr const char* kDefaultServiceAccount = "NT AUTHORITY\\LocalService";
inline constexpr const char* kServiceDisplayName = "Quelmarin prescription validation";
inline constexpr const char* kServiceDescription =
    "Validates the pharmacy's prescription requests with the validation gateway and writes "
    "the responses; answers by itself and queues the request while the gateway cannot be "
    "reached.";

class EventSink;

struct ServiceSetupRequest {
    enum class Command { None, Install, Uninstall, Configure, Stop } command = Command::None;
    std::string name = kDefaultServiceName;
    std::string account = kDefaultServiceAccount;
    bool start = false;
    // The client's own options, as the service is to run with them.
    std::vector<std::string> clientArgs;
};

// Reads an install or uninstall command line; Command::None when argv[1] is
// neither option. false, with `error` set, for a command line it refuses.
bool Quelmarin_ReadServiceSetup(int argc, char** argv, ServiceSetupRequest& request,
                                std::string& error);

// The name the Services console shows: the default service's is
// kServiceDisplayName, another's carries its name, since Windows refuses a
// second service of the same display name.
std::string Quelmarin_ServiceDisplayName(const std::string& name);

// One argument quoted so that the Windows command-line parser
// (CommandLineToArgvW, the C runtime's) reads it back unchanged.
std::string Quelmarin_QuoteArgument(const std::string& argument);

// The service's command line: the program, "--service", the client options.
std::string Quelmarin_ServiceCommandLine(const std::string& program,
                                         const std::vector<std::string>& clientArgs);

// Checks the client options of an install request as a start would (a
// message on standard error when refused) and gives the time the service
// may need to stop, in milliseconds.
bool Quelmarin_CheckServiceOptions(const char* program, const ServiceSetupRequest& request,
                                   uint32_t& stopTimeMs);

// Runs a request; the process's exit status (0, or 255 after a message on
// standard error). A failed install or configure is also reported to
// `events`, or, when null, to the system's event log under the service's
// name (entry 10, with what was said on standard error).
int Quelmarin_ServiceSetup(const char* program, const ServiceSetupRequest& request,
                           EventSink* events = nullptr);

// The request carried out on this system (service_install_posix.cpp,
// service_install_win32.cpp), without the event log report.
int Quelmarin_ServiceSetupOnSystem(const char* program, const ServiceSetupRequest& request);
