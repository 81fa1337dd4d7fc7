// No Service Control Manager here: the packages install a systemd unit. The
// client options are still checked, so that a refusal reads the same as on
// Windows.
#include <cstdio>

#include "driver/service_install.h"
#include "log/console.h"

int Quelmarin_ServiceSetupOnSystem(const char* program, const ServiceSetupRequest& request) {
    using Command = ServiceSetupRequest::Command;
    uint32_t stopTimeMs = 0;
    if ((request.command == Command::Install || request.command == Command::Configure) &&
        !Quelmarin_CheckServiceOptions(program, request, stopTimeMs)) {
        return 255;
    }
    LOG_ConsolePrintf(stderr, "%s: Windows services exist only on Windows\n", program);
    return 255;
}
