// What the durable writes share on every platform: the temporary names, and
// the removal of those a killed process left behind.
#include "file/durable.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool allDigits(std::string_view text) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The PID in a name "<name>.tmp.<pid>.<n>", or 0 for any other name.
long temporaryOwner(std::string_view name) {
    const size_t lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos || !allDigits(name.substr(lastDot + 1))) {
        return 0;
    }
    const size_t pidDot = name.rfind('.', lastDot - 1);
    if (pidDot == std::string_view::npos || pidDot < 5 ||
        !allDigits(name.substr(pidDot + 1, lastDot - pidDot - 1)) ||
        name.substr(pidDot - 4, 4) != ".tmp") {
        return 0;
    }
    return std::stol(std::string(name.substr(pidDot + 1, lastDot - pidDot - 1)));
}

}  // namespace

std::string FILE_TemporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    // A name of our own beside the target: same file system, so the rename is atomic.
    return path + ".tmp." + std::to_string(FILE_ProcessId()) + "." +
           std::to_string(counter.fetch_add(1));
}

std::vector<std::string> FILE_RemoveStaleTemporaries(const std::string& directory) {
    std::vector<std::string> removed;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const long owner = temporaryOwner(entry.path().filename().string());
        std::error_code ignored;
        if (owner <= 0 || owner == FILE_ProcessId() || FILE_ProcessRunning(owner) ||
            !entry.is_regular_file(ignored)) {
            continue;
        }
        if (std::filesystem::remove(entry.path(), ignored)) {
            removed.push_back(entry.path().string());
        }
    }
    return removed;
}
