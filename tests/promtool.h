// promtool, Prometheus's own checker, run on the metrics the client writes
// (Debian package prometheus; scripts/install-deps.sh installs it). Where it
// is missing (a machine without it, the Windows build under Wine) the checks
// that need it say so and are skipped.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch_dir.h"

struct PromtoolCheck {
    bool available = false;
    bool passed = false;
    std::string output;  // what promtool said
};

inline bool Promtool_Available() {
#ifdef _WIN32
    return false;
#else
    static const bool available = std::system("promtool --version >/dev/null 2>&1") == 0;
    return available;
#endif
}

inline const char* kPromtoolMissing =
    "promtool is not installed (Debian package prometheus, see scripts/install-deps.sh): "
    "the metrics are not checked by it";

// `promtool check metrics` on `text`: passed when it exits 0 and finds
// nothing to say (its lint problems are printed without failing it).
inline PromtoolCheck Promtool_CheckMetrics(const std::string& text) {
    PromtoolCheck check;
#ifndef _WIN32
    if (!Promtool_Available()) {
        return check;
    }
    check.available = true;
    ScratchDir dir;
    const std::string input = dir / "metrics.prom";
    WriteTextFile(input, text);
    const std::string command = "promtool check metrics <'" + input + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        check.output = "popen failed";
        return check;
    }
    char buffer[512];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        check.output.append(buffer, read);
    }
    const int status = pclose(pipe);
    check.passed = status == 0 && check.output.empty();
#else
    (void)text;
#endif
    return check;
}
