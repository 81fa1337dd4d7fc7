#include "driver/quelmarin.h"
#include "driver/service.h"

namespace {

// A failure is status 255 on every system: on Windows -1 would reach the
// caller as 0xFFFFFFFF, which "if errorlevel 1" in a batch file reads as
// success.
int exitStatus(int status) {
    return status < 0 || status > 255 ? 255 : status;
}

}  // namespace

int main(int argc, char** argv) {
    if (Quelmarin_ServiceRequested(argc, argv)) {
        return exitStatus(Quelmarin_RunService(argc, argv));
    }
    return exitStatus(Quelmarin_Main(argc, argv));
}
