#include <cstdio>
#include <string>

#include "driver/quelmarin.h"
#include "driver/service.h"
#include "driver/service_install.h"
#include "log/console.h"

namespace {

// A failure is status 255 on every system: on Windows -1 would reach the
// caller as 0xFFFFFFFF, which "if errorlevel 1" in a batch file reads as
// success.
int exitStatus(int status) {
    return status < 0 || status > 255 ? 255 : status;
}

}  // namespace

int main(int argc, char** argv) {
    ServiceSetupRequest setup;
    std::string error;
    const char* program = argc > 0 ? argv[0] : "quelmarin";
    if (!Quelmarin_ReadServiceSetup(argc, argv, setup, error)) {
        LOG_ConsolePrintf(stderr, "%s: %s\n", program, error.c_str());
        return 255;
    }
    if (setup.command != ServiceSetupRequest::Command::None) {
        return exitStatus(Quelmarin_ServiceSetup(program, setup));
    }
    if (Quelmarin_ServiceRequested(argc, argv)) {
        return exitStatus(Quelmarin_RunService(argc, argv, Quelmarin_Main));
    }
    return exitStatus(Quelmarin_Main(argc, argv));
}
