// The systemd side of what --status looks after; the installation itself is
// found from files (installation.cpp).
#include "driver/installation.h"

Installation Quelmarin_FindServices() {
    return {};
}

std::string Quelmarin_WantedReason(const std::string& unit) {
    return "its unit " + unit + " is enabled";
}
