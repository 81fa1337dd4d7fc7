// The connection module's platform calls on POSIX sockets.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "socket/socket_io.h"

namespace sockio {

namespace {

// Milliseconds left until `deadline`, rounded up, 0 once it has passed.
int timeLeftMs(Clock::time_point deadline) {
    // Rounds up because rounding down would turn the last 0.3 ms into 0, and poll would report a
    // time-out before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative time would make poll wait without limit, so a deadline already passed becomes 0,
    // which only looks; the upper bound keeps a far deadline within poll's int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace

bool Start() {
    return true;  // sends use MSG_NOSIGNAL: no SIGPIPE to ignore
}

void Stop() {}

int NewStreamSocket(bool nonBlocking) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

int Accept(int listening, sockaddr_in* peer) {
    socklen_t size = sizeof(*peer);
    int fd;
    do {
        // accept4 sets both flags as the socket is created, so a child started by another thread
        // at that moment cannot inherit it; Linux does not pass the listener's non-blocking mode
        // on.
        fd = accept4(listening, reinterpret_cast<sockaddr*>(peer), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void Shutdown(int fd, int how) {
    shutdown(fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR);
}

void Close(int fd) {
    close(fd);
}

void Abort(int fd) {
    // A zero linger time makes close() drop what is unsent and answer with a
    // reset instead of the orderly end of the stream that shutdown() starts.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

void PrepareListener(int fd) {
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
}

Connect StartConnect(int fd, const sockaddr_in& address) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return Connect::Connected;
    }
    // EINTR leaves a non-blocking connect going on, just like EINPROGRESS.
    return errno == EINPROGRESS || errno == EINTR ? Connect::InProgress : Connect::Failed;
}

int ConnectError(int fd) {
    int error = 0;
    socklen_t size = sizeof(error);
    // Reading SO_ERROR also clears it, so the outcome of a connect can be fetched once; a second
    // call would answer 0.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    return error;
}

Ready WaitReady(int fd, bool forWriting, Clock::time_point deadline) {
    for (;;) {
        pollfd watched{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        // The time left is worked out anew on each pass, so signals that interrupt the wait cannot
        // stretch it past the deadline.
        const int rc = poll(&watched, 1, timeLeftMs(deadline));
        if (rc > 0) {
            // poll reports POLLERR and POLLHUP without being asked, so a refused connect or a
            // closed peer counts as ready and the caller's next call learns why; POLLNVAL means
            // the descriptor is not open.
            return (watched.revents & POLLNVAL) != 0 ? Ready::Error : Ready::Yes;
        }
        if (rc == 0) {
            return Ready::TimedOut;
        }
        if (errno != EINTR) {
            return Ready::Error;
        }
    }
}

int WaitReadable(const int* fds, int count, bool* ready) {
    // poll rather than select: a descriptor above FD_SETSIZE would overrun
    // an fd_set.
    std::array<pollfd, 64> watched{};
    // At most 64 descriptors are watched; `ready` is not written for entries beyond them.
    count = std::min(count, static_cast<int>(watched.size()));
    for (int i = 0; i < count; ++i) {
        watched[static_cast<size_t>(i)] = {fds[i], POLLIN, 0};
    }
    int rc;
    do {
        rc = poll(watched.data(), static_cast<nfds_t>(count), -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        ready[i] = (watched[static_cast<size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return 0;
}

Io SendSome(int fd, const char* data, size_t length, size_t* sent) {
    *sent = 0;
    for (;;) {
        // A partial send counts as Done: `*sent` may be less than `length`, and the caller sends
        // the rest.
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            *sent = static_cast<size_t>(n);
            return Io::Done;
        }
        // Counted as a failure so that a caller looping until all is sent cannot spin on calls
        // that make no progress.
        if (n == 0) {
            return Io::Failed;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WouldBlock : Io::Failed;
    }
}

Io ReceiveNow(int fd, char* buffer, size_t capacity, size_t* received) {
    *received = 0;
    for (;;) {
        // MSG_DONTWAIT covers this one call, so a descriptor in blocking mode returns at once too.
        const ssize_t n = recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return Io::Done;
        }
        // A capacity of 0 would also give 0 here and pass for a closed peer, so callers need room
        // for at least one byte.
        if (n == 0) {
            return Io::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WouldBlock : Io::Failed;
    }
}

bool SetFlag(int fd, int level, int option) {
    const int on = 1;
    return setsockopt(fd, level, option, &on, sizeof(on)) == 0;
}

int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

std::string Dotted(const in_addr& address) {
    // Starts empty so that a failed conversion returns an empty string.
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
    return dotted;
}

int ResolutionCode(int gaiError) {
    switch (gaiError) {
        case EAI_NONAME:
            return 11001;
        case EAI_AGAIN:
            return 11002;
        case EAI_FAIL:
            return 11003;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return 11004;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return 11004;
#endif
        default:
            // For example EAI_MEMORY and EAI_SYSTEM end here.
            return kUnknownResolutionError;
    }
}

}  // namespace sockio
