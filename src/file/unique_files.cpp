// The free-name search shared by the platforms' copies and moves.
#include "file/unique_files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "file/file.h"

namespace {

std::string numbered(const std::string& name, uint64_t number) {
    return number == 0 ? name : name + "." + std::to_string(number);
}

bool exists(const std::string& directory, const std::string& name, uint64_t number) {
    // The bare name and its numbered forms share one check, with number 0 standing for the bare
    // name.
    return FILE_PathTaken(FILE_JoinPath({directory, numbered(name, number)}));
}

}  // namespace

struct timespec FILE_ModifiedTime(const struct stat& info) {
#ifdef _WIN32
    return {info.st_mtime, 0};
#else
    return info.st_mtim;
#endif
}

std::string FILE_FreeName(const std::string& directory, const std::string& name) {
    if (!exists(directory, name, 0)) {
        return name;
    }
    // exists(low) and !exists(high) hold from here on.
    uint64_t low = 0;
    uint64_t high = 1;
    // Doubles high until a free number turns up, then halves the gap. With name to name.5 taken,
    // high runs 1, 2, 4, 8 and low ends at 4; then 6 is free, 5 is taken, and name.6 is returned.
    while (exists(directory, name, high)) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        uint64_t middle = low + (high - low) / 2;
        if (exists(directory, name, middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return numbered(name, high);
}
