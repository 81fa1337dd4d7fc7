// Reading a whole file on POSIX systems: non-blocking, so that a FIFO or a
// device put in place of a file never holds the client.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file/unique_fd_posix.h"
#include "file/whole_file.h"

int FILE_ReadWhole(const std::string& path, std::string& bytes, size_t limit) {
    bytes.clear();
    UniqueFd from(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0) {
        return -1;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = read(from.get(), buffer, sizeof buffer);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            bytes.clear();
            return -1;
        }
        if (bytes.size() + static_cast<size_t>(got) > limit) {
            bytes.clear();
            errno = EFBIG;
            return -1;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
}
