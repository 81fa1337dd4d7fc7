// Request file copies and moves on POSIX file systems. Copies are created
// with O_EXCL and moves use renameat2(RENAME_NOREPLACE) (or link and unlink
// where the file system lacks it), so a name taken between the probe and the
// creation is never overwritten: the search simply runs again.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "file/file.h"
#include "file/mount_info_posix.h"
#include "file/unique_fd_posix.h"
#include "file/unique_files.h"
#include "file/whole_file.h"

namespace {

// Bounds the repeated searches when others keep taking the name found; once they are used up the
// caller gets EEXIST.
constexpr int kCreateAttempts = 16;

bool writeAll(int to, std::string_view bytes) {
    // write may accept less than it was offered, so done moves on by what it took and the rest is
    // offered again. Empty bytes skip the loop and succeed, which leaves an empty file.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t put = write(to, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            // A signal arrived before a byte was written, so the same range is offered again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool copyContent(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Passes on just the bytes this read delivered; the rest of the buffer may still hold an
        // earlier block.
        if (!writeAll(to, std::string_view(buffer, static_cast<size_t>(got)))) {
            return false;
        }
    }
}

// Creates a file under a free name in `directory`, filled by `fill` (given
// the new file's descriptor) and, when `flush`, synced. The path, or "" with
// errno set (no partial file is left).
template <typename Fill>
std::string createUnique(const std::string& directory, const std::string& name, bool flush,
                         Fill fill) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, FILE_FreeName(directory, name)});
        // O_EXCL makes the check and the creation one step. It also refuses a symbolic link under
        // that name, so the content cannot land in the link's target.
        UniqueFd to(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (to.get() < 0) {
            if (errno == EEXIST) {
                continue;  // taken since the probe
            }
            return "";
        }
        // The order matters: content, then sync, then close. The chain stops at the first step
        // that fails, and a failed close counts as well, since some file systems report a lost
        // write only there.
        if (!fill(to.get()) || (flush && fsync(to.get()) != 0) || !to.Close()) {
            // unlink may set errno itself, so the reason for the failure is kept across it.
            int saved = errno;
            unlink(path.c_str());
            errno = saved;
            return "";
        }
        return path;
    }
    errno = EEXIST;
    return "";
}

}  // namespace

int FILE_RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Just these two errors mean that the flag or the call is not supported. Others, EEXIST among
    // them, are the real answer and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without RENAME_NOREPLACE: a hard link fails on a taken
    // name as well, and the original goes only once the link exists.
    if (link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    // If the old name cannot be removed, the new link is taken back, so that the file does not
    // stay under both names.
    if (unlink(from.c_str()) != 0) {
        int saved = errno;
        unlink(to.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

bool FILE_IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool FILE_PathTaken(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as taken. A failure of
    // another kind reads as free; in a missing directory the plain name comes back and the
    // creation then reports ENOENT.
    return lstat(path.c_str(), &info) == 0;
}

std::string FILE_CopyUnique(const std::string& source, const std::string& directory,
                            const std::string& name, bool flush) {
    // Opened before a name is searched for, so a missing source creates no file in the directory.
    UniqueFd from(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) {
        return "";
    }
    return createUnique(directory, name, flush,
                        [&](int to) { return copyContent(from.get(), to); });
}

std::string FILE_SaveUnique(std::string_view bytes, const std::string& directory,
                            const std::string& name, bool flush) {
    return createUnique(directory, name, flush, [&](int to) { return writeAll(to, bytes); });
}

std::string FILE_MoveUnique(const std::string& source, const std::string& directory,
                            const std::string& name) {
    // Makes the last path component and no missing parents. EEXIST is the usual case from the
    // second move on.
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        return "";
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string path = FILE_JoinPath({directory, FILE_FreeName(directory, name)});
        if (FILE_RenameNoReplace(source, path) == 0) {
            return path;
        }
        // A name taken since the probe starts a new search. Other errors end the move, such as
        // EXDEV for a directory on another file system, as nothing is copied here.
        if (errno != EEXIST) {
            return "";
        }
    }
    errno = EEXIST;
    return "";
}

int FILE_Delete(const std::string& path) {
    return unlink(path.c_str());
}

std::string FILE_Identity(const std::string& path) {
    struct stat info {};
    // stat follows links, so a symbolic link gives the identity of the file it leads to.
    if (stat(path.c_str(), &info) != 0) {
        return "";
    }
    char text[128];
    // The nanoseconds are padded to nine digits, so 5 ns after second 100 reads 100.000000005.
    snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld",
             static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
             static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
    return text;
}

bool FILE_MountOrdersDirectoryChanges(std::string_view mountinfo, unsigned major, unsigned minor) {
    // "<id> <parent> <major>:<minor> <root> <mount point> <options> [tags] -
    // <type> <source> <super options>"
    const std::string device = std::to_string(major) + ":" + std::to_string(minor);
    while (!mountinfo.empty()) {
        const size_t end = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        std::vector<std::string_view> fields;
        for (size_t at = 0; at < line.size();) {
            const size_t space = line.find(' ', at);
            // For the last field the length is npos, which takes the rest of the line. Otherwise a
            // field from 6 to a space at 8 has length 2, and the next starts at 9.
            fields.push_back(line.substr(at, space == std::string_view::npos ? space : space - at));
            at = space == std::string_view::npos ? line.size() : space + 1;
        }
        if (fields.size() < 7 || fields[2] != device) {
            continue;
        }
        // The tags vary in number, so the "-" is searched for. In "30 1 8:2 / / rw - ext4
        // /dev/sda2 rw" it is field 6, the type field 7 and the super options field 9; one tag
        // moves each of them up by one.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        // A line for the device without a type after the "-" settles nothing, so the answer is the
        // cautious false.
        if (separator + 1 >= fields.size()) {
            return false;
        }
        const std::string_view type = fields[separator + 1];
        const std::string_view options =
            separator + 3 < fields.size() ? fields[separator + 3] : std::string_view();
        if (type == "xfs") {
            return true;
        }
        // The first line for the device decides. The writeback mode does not order data with the
        // journal, so it is looked for in the super options and in the mount's own options.
        return type == "ext4" && options.find("data=writeback") == std::string_view::npos &&
               fields[5].find("data=writeback") == std::string_view::npos;
    }
    return false;
}

bool FILE_SyncCarriesDirectoryChanges(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0 ||
        first.st_dev != second.st_dev) {
        // Different devices settle the answer without reading the mount table.
        return false;
    }
    std::string mountinfo;
    if (FILE_ReadWhole("/proc/self/mountinfo", mountinfo, kNoSizeLimit) != 0) {
        return false;
    }
    return FILE_MountOrdersDirectoryChanges(mountinfo, major(first.st_dev), minor(first.st_dev));
}
