// The journal file on POSIX: O_APPEND writes, fdatasync, ftruncate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/journal.h"
#include "file/unique_fd_posix.h"

namespace {

// Syncs the directory that holds `path`, which is what makes a newly created name durable. "q.txt"
// gives ".", "/q.txt" gives "/", and "/var/q.txt" gives "/var".
bool syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

}  // namespace

int JournalFile::Open(const std::string& path, bool keep) {
    Close();
    // O_APPEND puts each write at the current end, so after a Truncate the next record starts at
    // the new end without any seek.
    UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | (keep ? 0 : O_TRUNC) | O_APPEND | O_CLOEXEC, 0644));
    // Until release() below, `fd` owns the descriptor: a failed sync closes it with errno kept,
    // and the journal stays closed.
    if (fd.get() < 0 || fsync(fd.get()) != 0 || !syncDirectoryOf(path)) {
        return -1;
    }
    handle_ = fd.release();
    return 0;
}

int JournalFile::Append(std::string_view data) {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    const int fd = static_cast<int>(handle_);
    // write may take only part of the data, so the rest is offered again, and a call interrupted
    // by a signal is repeated. After any other error, part of the record may already be in the
    // file.
    while (!data.empty()) {
        const ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

int JournalFile::Sync() {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    // fdatasync also flushes a changed file size, which appended data needs to be readable, but
    // may skip metadata such as timestamps.
    return fdatasync(static_cast<int>(handle_)) == 0 ? 0 : -1;
}

int JournalFile::Truncate(uint64_t size) {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    return ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

bool JournalFile::Removed() const {
    struct stat info {};
    // A link count of zero means no name is left for the open file. A closed journal or a failed
    // fstat gives false.
    return IsOpen() && fstat(static_cast<int>(handle_), &info) == 0 && info.st_nlink == 0;
}

void JournalFile::Close() {
    if (IsOpen()) {
        close(static_cast<int>(handle_));
        handle_ = kClosed;
    }
}

int FILE_SyncFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || fsync(fd.get()) != 0) {
        return -1;
    }
    return 0;
}
