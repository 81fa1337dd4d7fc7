// Listing the input directory on POSIX systems: the entry's type spares a
// stat for most files.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/unique_files.h"
#include "intake/request_scan.h"
#include "intake/set_aside.h"
#include "log/log.h"

// Every request file of `directory` that `passedOver` does not skip, in the
// order of the directory; marks of files no longer there are forgotten.
// `withoutArchive` (Windows, may be null) keeps the names already logged as
// passed over for lacking the archive attribute.
std::vector<std::string> Quelmarin_ReadRequestFiles(const std::string& directory,
                                                    PassedOverFiles& passedOver,
                                                    std::set<std::string>* withoutArchive) {
    RequestListing taken(passedOver);
    (void)withoutArchive;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return {};
    }
    while (const dirent* entry = readdir(listing)) {
        if (!Quelmarin_IsRequestFileName(entry->d_name)) {
            continue;
        }
        // The entry's type spares a stat, but for marked files (their size
        // and time are compared), links and entries of unknown type.
        const bool marked = passedOver.IsMarked(entry->d_name);
        if (entry->d_type == DT_REG && !marked) {
            taken.Take(entry->d_name);
            continue;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        struct stat info;
        if (fstatat(dirfd(listing), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        taken.Consider(entry->d_name, info);
    }
    closedir(listing);
    return taken.Finish();
}
