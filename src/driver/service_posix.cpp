// Services are a Windows matter: the POSIX build refuses --service and leaves
// supervision to the service manager of the system (systemd, say).
#include <cstdio>

#include "driver/service.h"
#include "log/console.h"

int Quelmarin_RunService(int argc, char** argv, ProgramMain) {
    LOG_ConsolePrintf(stderr,
                      "%s: %s runs the client as a Windows service and is for Windows only\n",
                      argc > 0 ? argv[0] : "quelmarin", kServiceOption);
    return -1;
}

void Quelmarin_ServiceStarted(const Settings&) {}
