// A file descriptor that closes itself, keeping errno as the failing call
// left it.
#pragma once

#include <unistd.h>

#include <cerrno>

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the outcome (close can report a late write error).
    bool Close() { return ::close(release()) == 0; }

  private:
    int fd_;
};
