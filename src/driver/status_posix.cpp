// Whether a client holds a directory's lock file, on POSIX: the client keeps
// an exclusive flock on "quelmarin.lock" for its whole run.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "driver/status.h"
#include "file/file.h"
#include "file/unique_fd_posix.h"

LockProbe Quelmarin_ProbeLock(const std::string& directory) {
    LockProbe probe;
    const std::string path = FILE_JoinPath({directory, kInstanceLockName});
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return probe;
    }
    probe.present = true;
    // A shared lock is refused only while a client holds its exclusive one;
    // granted, it is let go at once.
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        probe.held = errno == EWOULDBLOCK;
    } else {
        flock(fd.get(), LOCK_UN);
    }
    char text[32] = {};
    ssize_t got = read(fd.get(), text, sizeof text - 1);
    if (got > 0) {
        probe.pid = strtol(text, nullptr, 10);
    }
    return probe;
}
