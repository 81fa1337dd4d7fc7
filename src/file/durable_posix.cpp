/*
 * Makes file changes on POSIX systems survive a crash. Whole-file writes all go through
 * replaceWhole, which fills a temporary file beside the target, syncs it and only then renames it
 * over the target, so the target's name never stands for half-written data. A new, moved or
 * removed name is a change to its directory, which needs an fsync of its own; directoryOf finds
 * the directory and FILE_SyncDirectory syncs it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file/durable.h"
#include "file/unique_fd_posix.h"

namespace {

// write may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the other
// 6. A call interrupted by a signal is repeated; on any other error errno is left for the caller.
// Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", where cutting at the slash would leave an
// empty path.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

long FILE_ProcessId() {
    return static_cast<long>(getpid());
}

bool FILE_ProcessRunning(long pid) {
    // Signal 0 only checks and sends nothing; EPERM means the process exists but belongs to
    // someone else. Zero and negative values are kept out because kill takes them for process
    // groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

namespace {

// `exactMode`: the new file gets `mode` whatever the umask; else `mode` less the umask.
// `syncName`: false when a later sync on the same file system carries the
// rename.
int replaceWhole(const std::string& path, std::string_view data, mode_t mode, bool exactMode,
                 bool syncName = true) {
    const std::string temporary = FILE_TemporaryName(path);
    // O_TRUNC empties a leftover of the same name, possible when a PID is used again, as the
    // counter in the name restarts at 0 with each process.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        return -1;
    }
    // open takes the umask off the mode (0660 under 022 becomes 0640), so an exact mode has to be
    // set again. The fsync must come before the rename, or a crash could leave the new name with
    // incomplete data.
    if ((exactMode && ::fchmod(fd.get(), mode) != 0) || !writeAll(fd.get(), data) ||
        ::fsync(fd.get()) != 0) {
        // unlink may overwrite errno, and the caller needs the first error.
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return -1;
    }
    // close can still report a write error, so it is checked and the rename is skipped if it
    // fails. release hands the descriptor over, so that it is not closed twice.
    if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return -1;
    }
    if (syncName) {
        FILE_SyncDirectory(directoryOf(path));
    }
    return 0;
}

}  // namespace

int FILE_ReplaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    const std::string target = directoryOf(to);
    const std::string source = directoryOf(from);
    FILE_SyncDirectory(target);
    // Moving in/a to out/a changes both directories; in/a to in/b changes one, which is synced
    // once.
    if (source != target) {
        FILE_SyncDirectory(source);
    }
    return 0;
}

int FILE_TakeDirectoryGroup(const std::string& path, const std::string& directory) {
    struct stat folder {};
    struct stat file {};
    // lstat, like lchown below, acts on a symbolic link itself and not on its target.
    if (stat(directory.c_str(), &folder) != 0 || lstat(path.c_str(), &file) != 0) {
        return -1;
    }
    if ((folder.st_mode & S_ISGID) == 0 || file.st_gid == folder.st_gid) {
        return 0;
    }
    // An owner of -1 leaves the owner as it is.
    return lchown(path.c_str(), static_cast<uid_t>(-1), folder.st_gid) == 0 ? 0 : -1;
}

int FILE_RemoveDurable(const std::string& path) {
    // A missing file still leads to the sync below, which makes an earlier, unsynced removal
    // durable.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    return FILE_SyncDirectory(directoryOf(path));
}

int FILE_SyncDirectory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return -1;
    }
    return 0;
}

int FILE_WriteWhole(const std::string& path, std::string_view data) {
    return replaceWhole(path, data, 0644, false);
}

int FILE_WriteWholeNameLater(const std::string& path, std::string_view data) {
    return replaceWhole(path, data, 0644, false, false);
}

int FILE_ReplaceKeepingMode(const std::string& path, std::string_view data) {
    struct stat info;
    // The mask drops the file type bits and keeps the permissions with the set-ID and sticky bits.
    const mode_t mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
    return replaceWhole(path, data, mode, true);
}

int FILE_AppendDurable(const std::string& path, std::string_view data) {
    bool created = false;
    // Tried without O_CREAT first, since a single open with it would not tell whether the file was
    // there before.
    int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
        // Whoever creates it between the two opens, the file is new enough
        // that its directory entry must be made durable too.
        created = true;
        opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    UniqueFd fd(opened);
    if (fd.get() < 0) {
        return -1;
    }
    if (!writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
        return -1;
    }
    if (created) {
        FILE_SyncDirectory(directoryOf(path));
    }
    return 0;
}

// f_bavail leaves out blocks reserved for privileged users, so a file system with only those left
// counts as full.
bool FILE_DirectoryFull(const std::string& directory) {
    struct statvfs room {};
    if (statvfs(directory.c_str(), &room) != 0) {
        return false;
    }
    // A file system without inode accounting reports none at all.
    return room.f_bavail == 0 || (room.f_files != 0 && room.f_favail == 0);
}
