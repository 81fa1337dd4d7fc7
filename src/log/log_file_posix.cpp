// The log file on POSIX: opened for appending with a mode that keeps the
// patient data in it from other users; renamed by rename(2), which takes an
// open file as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log/log_file.h"

FILE* LOG_OpenFile(const std::string& name) {
    const char* path = name.c_str();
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

// The name the log is opened again under after a rotation: absolute, since
// --workdir changes the current directory after the log is first opened.
// Links are left as they are, so that a rotation replacing one is followed.
std::string LOG_FileName(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    std::string directory(PATH_MAX, '\0');
    if (getcwd(directory.data(), directory.size()) == nullptr) {
        return path;
    }
    directory.resize(strlen(directory.c_str()));
    return directory + (directory.back() == '/' ? "" : "/") + path;
}

bool LOG_FileMoved(FILE*, const std::string&) {
    return false;
}

bool LOG_FileDeletePending(const std::string&) {
    return false;
}

uint64_t LOG_FileSize(FILE* stream) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || info.st_size < 0) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

int LOG_RenameFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str());
}

const char* LOG_FileErrorText(int error) {
    return strerror(error);
}
