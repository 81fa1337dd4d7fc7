// The notification protocol spoken directly: one datagram per message on an
// AF_UNIX socket, the name taken from NOTIFY_SOCKET ("@" standing for the
// leading zero byte of an abstract name).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "driver/service_notify.h"
#include "log/log.h"

// Holds one unconnected datagram socket from Open until destruction and names the destination anew
// on each send. Open checks the environment, then sets fd_, address_ and the watchdog period; Send
// and FeedWatchdog test fd_ first, so they return at once before Open or after it gave up.
// FeedWatchdog sends through Send and paces itself by lastFed_.
ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void ServiceNotifier::Open() {
    if (fd_ >= 0) {
        return;
    }
    const char* socketName = getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == '\0') {
        return;
    }
    std::string address = socketName;
    if (address[0] == '@') {
        address[0] = '\0';
    } else if (address[0] != '/') {
        LOG_Write(LOG_WARNING, "Quelmarin_Main NOTIFY_SOCKET [%s] no es un socket conocido",
                  socketName);
        return;
    }
    // A path needs a byte of sun_path for its terminator, an abstract name does not: with Linux's
    // 108 bytes, 107 characters against 108. Send copies without checking and relies on this
    // limit.
    if (address.size() > sizeof(sockaddr_un{}.sun_path) - (address[0] == '\0' ? 0 : 1)) {
        LOG_Write(LOG_WARNING, "Quelmarin_Main NOTIFY_SOCKET [%s] demasiado largo", socketName);
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        LOG_Write(LOG_WARNING, "Quelmarin_Main NOTIFY_SOCKET socket: %s", strerror(errno));
        return;
    }
    // Stored only once the socket exists, so an open fd_ implies a non-empty address_, whose first
    // byte Send reads.
    address_ = std::move(address);
    // The watchdog is ours only when WATCHDOG_PID, if set, names this process.
    const char* usec = getenv("WATCHDOG_USEC");
    const char* pid = getenv("WATCHDOG_PID");
    if (usec != nullptr && (pid == nullptr || atol(pid) == static_cast<long>(getpid()))) {
        long long period = atoll(usec);
        if (period > 0) {
            watchdogPeriod_ = std::chrono::microseconds(period);
        }
    }
}

bool ServiceNotifier::Send(std::string_view message) {
    if (fd_ < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, address_.data(), address_.size());
    // An abstract name is as long as given; a path carries its terminator.
    const socklen_t length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '\0' ? 0 : 1));
    for (;;) {
        ssize_t sent = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), length);
        if (sent >= 0) {
            return true;
        }
        // Only a call interrupted by a signal is repeated; any other error gives the message up.
        if (errno != EINTR) {
            return false;
        }
    }
}

std::optional<std::chrono::steady_clock::time_point> ServiceNotifier::FeedWatchdog(
    std::chrono::steady_clock::time_point now) {
    if (fd_ < 0 || watchdogPeriod_.count() == 0) {
        return std::nullopt;
    }
    const auto every =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(watchdogPeriod_ / 3);
    // With a 30 s period, every is 10 s: the first call sends at once, one 4 s later only returns
    // the 10 s mark, one at 12 s sends and returns 22 s.
    if (!lastFed_ || now - *lastFed_ >= every) {
        Send("WATCHDOG=1");
        lastFed_ = now;
    }
    return *lastFed_ + every;
}
