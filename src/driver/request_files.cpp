// The free-name search shared by the platforms' copies and moves.
#include "driver/request_files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "file/file.h"

namespace {

std::string numbered(const std::string& name, uint64_t number) {
    return number == 0 ? name : name + "." + std::to_string(number);
}

bool exists(const std::string& directory, const std::string& name, uint64_t number) {
    return Quelmarin_PathTaken(FILE_JoinPath({directory, numbered(name, number)}));
}

}  // namespace

// Doubles the number until a free one turns up, then bisects between the last taken and the first
// free. The answer holds only at the time of the probe, so callers must still create the file
// without replacing.
std::string Quelmarin_FreeName(const std::string& directory, const std::string& name) {
    if (!exists(directory, name, 0)) {
        return name;
    }
    // exists(low) and !exists(high) hold from here on.
    uint64_t low = 0;
    uint64_t high = 1;
    while (exists(directory, name, high)) {
        low = high;
        high *= 2;
    }
    // With the plain name and .1 to .5 taken, the doubling stops at low 4 and high 8; 6 is free, 5
    // is taken, and the result is .6.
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

// The first line is the name, the second the backup, each without its line ending. True means only
// that the file opened: an empty marker gives two empty strings, and a single line leaves the
// backup empty.
bool Quelmarin_ReadInProgressMarker(const std::string& path, std::string& name,
                                    std::string& backup) {
    name.clear();
    backup.clear();
    FILE* marker = fopen(path.c_str(), "rb");
    if (marker == nullptr) {
        return false;
    }
    char content[2 * 4096] = {};
    size_t length = fread(content, 1, sizeof content - 1, marker);
    fclose(marker);
    content[length] = '\0';
    char* second = strchr(content, '\n');
    if (second != nullptr) {
        *second++ = '\0';
        backup.assign(second, strcspn(second, "\r\n"));
    }
    name = content;
    if (!name.empty() && name.back() == '\r') {
        name.pop_back();
    }
    return true;
}
