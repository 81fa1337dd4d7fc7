#include "driver/quelmarin.h"
#include "driver/service.h"

int main(int argc, char** argv) {
    if (Quelmarin_ServiceRequested(argc, argv)) {
        return Quelmarin_RunService(argc, argv);
    }
    return Quelmarin_Main(argc, argv);
}
