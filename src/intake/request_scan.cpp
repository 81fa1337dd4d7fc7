// The scan's view of the input directory: which names are request files and
// which of them wait, in byte order of their names.
#include "intake/request_scan.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "file/file.h"

bool Quelmarin_IsRequestFileName(const char* name) {
    size_t length = strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".xml") == 0;
}

void RequestListing::Consider(const char* name, const struct stat& info) {
    if (passedOver_.IsMarked(name)) {
        markedPresent_.emplace_back(name);
        if (passedOver_.Skips(name, info)) {
            return;
        }
    }
    names_.emplace_back(name);
}

std::vector<std::string> RequestListing::Finish() {
    passedOver_.KeepOnly(markedPresent_);
    return std::move(names_);
}

namespace {

// Whether `name` in `directory` is still a request file the scan would take.
bool stillTakeable(const std::string& directory, const std::string& name,
                   PassedOverFiles& passedOver) {
    struct stat info;
    return stat(FILE_JoinPath({directory, name}).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           !passedOver.Skips(name, info);
}

}  // namespace

std::vector<std::string> Quelmarin_FirstRequestFiles(const std::string& directory, size_t count,
                                                     PassedOverFiles& passedOver) {
    std::vector<std::string> names = Quelmarin_ReadRequestFiles(directory, passedOver, nullptr);
    // std::string compares as unsigned bytes: the order of the names' bytes.
    if (names.size() > count) {
        std::partial_sort(names.begin(), names.begin() + static_cast<ptrdiff_t>(count),
                          names.end());
        names.resize(count);
    } else {
        std::sort(names.begin(), names.end());
    }
    return names;
}

std::vector<std::string> PendingRequestFiles::Take(const std::string& directory, size_t count,
                                                   PassedOverFiles& passedOver,
                                                   bool mayHaveNewNames) {
    const bool fresh = mayHaveNewNames || names_.empty();
    if (fresh) {
        names_ = Quelmarin_ReadRequestFiles(directory, passedOver, &withoutArchive_);
        std::sort(names_.begin(), names_.end(), std::greater<>());
        ++reads_;
    } else {
        // A passed-over file that changed since is waiting again, in its place.
        for (const std::string& name : passedOver.MarkedNames()) {
            if (stillTakeable(directory, name, passedOver)) {
                insert(name);
            }
        }
    }
    std::vector<std::string> taken;
    while (taken.size() < count && !names_.empty()) {
        std::string name = std::move(names_.back());
        names_.pop_back();
        // A kept name may have gone, or been passed over, since it was read.
        if (fresh || stillTakeable(directory, name, passedOver)) {
            taken.push_back(std::move(name));
        }
    }
    return taken;
}

void PendingRequestFiles::GiveBack(const std::string& name) {
    insert(name);
}

void PendingRequestFiles::insert(const std::string& name) {
    auto at = std::lower_bound(names_.begin(), names_.end(), name, std::greater<>());
    if (at == names_.end() || *at != name) {
        names_.insert(at, name);
    }
}
