// The client as a Windows service. `quelmarin --service <options>` is the
// command line a service is created with (sc create ... binPath= "..."):
// the client then runs under the Service Control Manager with the same
// options as on the console, followed by any arguments the service was
// started with (a later option replaces an earlier one). A stop or shutdown
// from the Service Control Manager ends the run the way Ctrl+C does: the
// request in hand is finished first. Services exist only on Windows; on
// other systems --service is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "driver/start_report.h"

inline constexpr const char* kServiceOption = "--service";

// True when "--service" is among the arguments before a "--".
bool Quelmarin_ServiceRequested(int argc, char** argv);

// The client's command line under the service: the program's own arguments
// (argv[0] first) without "--service", then those the service was started
// with (`startArgv[1]` on: `startArgv[0]` is the service's name).
std::vector<std::string> Quelmarin_ServiceArguments(int argc, char** argv, int startArgc,
                                                    char** startArgv);

// How long the loop may take to stop once asked, in milliseconds: the queue
// step (a keep-alive message and a forwarding round) and then one request,
// each exchange bounded by the connect and answer time-outs.
uint32_t Quelmarin_StopWaitHintMs(const Settings& settings);

// Runs `program` under the Service Control Manager and returns the
// process's exit status; -1 when the process was not started as a service
// (or, on systems without services, at once, after a message).
int Quelmarin_RunService(int argc, char** argv, ProgramMain program);

// Reports the service running once start-up has succeeded; from then on a
// stop or shutdown request is accepted. Does nothing outside a service.
void Quelmarin_ServiceStarted(const Settings& settings);
