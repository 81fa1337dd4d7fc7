// No Service Control Manager here: the packages install a systemd unit.
#include <cstdio>

#include "driver/service_install.h"
#include "log/console.h"

int Quelmarin_ServiceSetup(const char* program, const ServiceSetupRequest& request) {
    LOG_ConsolePrintf(stderr, "%s: %s: Windows services exist only on Windows\n", program,
                      request.command == ServiceSetupRequest::Command::Install
                          ? kInstallServiceOption
                          : kUninstallServiceOption);
    return 255;
}
