#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log_file.h"

FILE* LOG_OpenFile(const char* path) {
    int fd = -1;
    // Two tries: the file may be removed between the two opens.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat info {};
            bool groupOfItsOwn = fstat(fd, &info) == 0 && info.st_gid != getegid();
            fchmod(fd, groupOfItsOwn ? 0640 : 0600);
        } else if (errno == EEXIST) {
            fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        } else {
            return nullptr;
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "ab");
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}
