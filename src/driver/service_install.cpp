// The parts of service registration that do not talk to the Service Control
// Manager: reading the command, quoting the service's command line, checking
// the client options.
#include "driver/service_install.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "driver/command_line.h"
#include "driver/service.h"
#include "driver/start_report.h"
#include "driver/startup_checks.h"
#include "log/console.h"
#include "log/event_log.h"
#include "log/log.h"

bool Quelmarin_ReadServiceSetup(int argc, char** argv, ServiceSetupRequest& request,
                                std::string& error) {
    request = ServiceSetupRequest{};
    if (argc < 2) {
        return true;
    }
    using Command = ServiceSetupRequest::Command;
    if (strcmp(argv[1], kInstallServiceOption) == 0) {
        request.command = Command::Install;
    } else if (strcmp(argv[1], kUninstallServiceOption) == 0) {
        request.command = Command::Uninstall;
    } else if (strcmp(argv[1], kConfigureServiceOption) == 0) {
        request.command = Command::Configure;
    } else if (strcmp(argv[1], kStopServiceOption) == 0) {
        request.command = Command::Stop;
    } else {
        return true;
    }
    const bool takesClientOptions =
        request.command == Command::Install || request.command == Command::Configure;
    int i = 2;
    for (; i < argc; ++i) {
        std::string* target = nullptr;
        if (strcmp(argv[i], "--start") == 0 && takesClientOptions) {
            request.start = true;
            continue;
        }
        if (strcmp(argv[i], "--service-name") == 0) {
            target = &request.name;
        } else if (strcmp(argv[i], "--account") == 0 && request.command == Command::Install) {
            target = &request.account;
        } else {
            break;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            error = std::string(argv[i]) + " needs a value";
            return false;
        }
        *target = argv[++i];
    }
    // A service name is a registry key's name: no backslashes, and short.
    if (request.name.size() > 256 || request.name.find_first_of("\\/") != std::string::npos) {
        error = "--service-name [" + request.name + "]: at most 256 characters, no slashes";
        return false;
    }
    for (; i < argc; ++i) {
        if (!takesClientOptions) {
            error = std::string("unexpected argument [") + argv[i] + "] after " + argv[1];
            return false;
        }
        if (strcmp(argv[i], kServiceOption) == 0) {
            continue;  // the service's command line has it anyway
        }
        request.clientArgs.emplace_back(argv[i]);
    }
    return true;
}

std::string Quelmarin_ServiceDisplayName(const std::string& name) {
    if (name == kDefaultServiceName) {
        return kServiceDisplayName;
    }
    return std::string(kServiceDisplayName) + " (" + name + ")";
}

std::string Quelmarin_QuoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    // Backslashes are literal except before a quote, where each pair is one
    // backslash: double those before a quote and before the closing one.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string Quelmarin_ServiceCommandLine(const std::string& program,
                                         const std::vector<std::string>& clientArgs) {
    std::string line = Quelmarin_QuoteArgument(program) + " " + kServiceOption;
    for (const std::string& arg : clientArgs) {
        line += ' ';
        line += Quelmarin_QuoteArgument(arg);
    }
    return line;
}

bool Quelmarin_CheckServiceOptions(const char* program, const ServiceSetupRequest& request,
                                   uint32_t& stopTimeMs) {
    std::vector<std::string> args;
    args.emplace_back(program);
    args.insert(args.end(), request.clientArgs.begin(), request.clientArgs.end());
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    Settings settings;
    const CommandLineResult result =
        Quelmarin_ParseCommandLine(static_cast<int>(args.size()), pointers.data(), settings);
    // The parse opens the log the options name; the installer writes nothing to it.
    LOG_Close();
    if (result != CommandLineResult::Run || settings.Command != Settings::RunCommand::Run) {
        // A refused option has said why; a missing -n, -r or -o says nothing.
        const bool incomplete =
            settings.Name.empty() || settings.RootPathIn.empty() || settings.RootPathOut.empty();
        if (result == CommandLineResult::Run || (result == CommandLineResult::Fail && incomplete)) {
            LOG_ConsolePrintf(stderr,
                              "%s: the service's options must be a complete client command line "
                              "(-n, -r and -o at least)\n",
                              program);
        }
        return false;
    }
    // What would stop every start, refused now rather than at each one.
    const std::string problem = Quelmarin_GatewayProblem(settings);
    if (!problem.empty()) {
        LOG_ConsolePrintf(stderr, "%s: %s; not installing\n", program, problem.c_str());
        return false;
    }
    stopTimeMs = Quelmarin_StopWaitHintMs(settings);
    return true;
}

int Quelmarin_ServiceSetup(const char* program, const ServiceSetupRequest& request,
                           EventSink* events) {
    using Command = ServiceSetupRequest::Command;
    const bool reported =
        request.command == Command::Install || request.command == Command::Configure;
    if (!reported) {
        return Quelmarin_ServiceSetupOnSystem(program, request);
    }
    // An installer keeps no program's output: what the command says on
    // standard error is also the event log entry's reason.
    StderrCopy said(kEventTextMax);
    const int status = Quelmarin_ServiceSetupOnSystem(program, request);
    std::string reason = said.Finish();
    if (status == 0) {
        return status;
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    std::unique_ptr<EventSink> system;
    if (events == nullptr) {
        system = EVENT_OpenSystemSink(request.name);
        events = system.get();
    }
    if (events != nullptr) {
        EVENT_SetSink(events);
        EVENT_Report(EventId::InstallFailed, "service [%s], exit status %d: %s",
                     request.name.c_str(), status, reason.c_str());
        EVENT_SetSink(nullptr);
    }
    return status;
}
