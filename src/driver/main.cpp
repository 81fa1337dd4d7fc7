#include "driver/quelmarin.h"

int main(int argc, char** argv) {
    return Quelmarin_Main(argc, argv);
}
