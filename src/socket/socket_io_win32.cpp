// The connection module's platform calls on Windows Sockets 2.
//
// Waits use select: one socket at a time for connects, sends and receives
// (a failed connect shows in the exception set, which WSAPoll does not
// report reliably), and the server-side set of at most 64 sockets, which is
// exactly an fd_set's capacity on Windows.
#include <algorithm>
#include <climits>

#include "socket/socket_io.h"

namespace sockio {

namespace {

bool started = false;

SOCKET toSocket(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

int fromSocket(SOCKET socket) {
    return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket);
}

bool setNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

timeval timeLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    const long long micros = std::max<long long>(left, 0);
    timeval value{};
    value.tv_sec = static_cast<long>(std::min<long long>(micros / 1000000, LONG_MAX));
    value.tv_usec = static_cast<long>(micros % 1000000);
    return value;
}

}  // namespace

bool Start() {
    if (started) {
        return true;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    started = true;
    return true;
}

void Stop() {
    if (started) {
        WSACleanup();
        started = false;
    }
}

int NewStreamSocket(bool nonBlocking) {
    SOCKET created = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (created == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Windows before 7 SP1 does not know the no-inherit flag.
        created = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    }
    if (created != INVALID_SOCKET && nonBlocking && !setNonBlocking(created)) {
        closesocket(created);
        return -1;
    }
    return fromSocket(created);
}

int Accept(int listening, sockaddr_in* peer) {
    int size = sizeof(*peer);
    SOCKET accepted = accept(toSocket(listening), reinterpret_cast<sockaddr*>(peer), &size);
    // An accepted socket inherits the listening socket's blocking mode.
    if (accepted != INVALID_SOCKET && !setNonBlocking(accepted)) {
        closesocket(accepted);
        return -1;
    }
    return fromSocket(accepted);
}

void Shutdown(int fd, int how) {
    shutdown(toSocket(fd), how == 0 ? SD_RECEIVE : how == 1 ? SD_SEND : SD_BOTH);
}

void Close(int fd) {
    closesocket(toSocket(fd));
}

void Abort(int fd) {
    const linger abortive{1, 0};
    setsockopt(toSocket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
    closesocket(toSocket(fd));
}

void PrepareListener(int fd) {
    // Windows binds a port whose old connections wait in TIME_WAIT anyway;
    // SO_REUSEADDR would let another listener take the port over, so the
    // port is claimed for this socket alone instead.
    const BOOL exclusive = TRUE;
    setsockopt(toSocket(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
}

Connect StartConnect(int fd, const sockaddr_in& address) {
    if (connect(toSocket(fd), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return Connect::Connected;
    }
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ? Connect::InProgress
                                                              : Connect::Failed;
}

int ConnectError(int fd) {
    int error = 0;
    int size = sizeof(error);
    if (getsockopt(toSocket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
        0) {
        return WSAGetLastError();
    }
    return error;
}

Ready WaitReady(int fd, bool forWriting, Clock::time_point deadline) {
    const SOCKET socket = toSocket(fd);
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket, &wanted);
    FD_SET(socket, &failed);
    timeval timeout = timeLeft(deadline);
    const int rc = select(0, forWriting ? nullptr : &wanted, forWriting ? &wanted : nullptr,
                          &failed, &timeout);
    if (rc == 0) {
        return Ready::TimedOut;
    }
    // A connect that failed is reported in the exception set; the caller
    // learns why from ConnectError or from the call that follows.
    return rc > 0 ? Ready::Yes : Ready::Error;
}

int WaitReadable(const int* fds, int count, bool* ready) {
    fd_set readable;
    FD_ZERO(&readable);
    count = std::min(count, FD_SETSIZE);
    for (int i = 0; i < count; ++i) {
        FD_SET(toSocket(fds[i]), &readable);
    }
    if (select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        ready[i] = FD_ISSET(toSocket(fds[i]), &readable) != 0;
    }
    return 0;
}

Io SendSome(int fd, const char* data, size_t length, size_t* sent) {
    *sent = 0;
    const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const int n = send(toSocket(fd), data, chunk, 0);
    if (n > 0) {
        *sent = static_cast<size_t>(n);
        return Io::Done;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        return Io::WouldBlock;
    }
    return Io::Failed;
}

Io ReceiveNow(int fd, char* buffer, size_t capacity, size_t* received) {
    *received = 0;
    const SOCKET socket = toSocket(fd);
    // No MSG_DONTWAIT on Windows: look first, so that a blocking socket
    // handed in by descriptor cannot hold the caller past its deadline.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval now{0, 0};
    const int rc = select(0, &readable, nullptr, nullptr, &now);
    if (rc == 0) {
        return Io::WouldBlock;
    }
    if (rc == SOCKET_ERROR) {
        return Io::Failed;
    }
    const int chunk = static_cast<int>(std::min<size_t>(capacity, INT_MAX));
    const int n = recv(socket, buffer, chunk, 0);
    if (n > 0) {
        *received = static_cast<size_t>(n);
        return Io::Done;
    }
    if (n == 0) {
        return Io::Closed;
    }
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? Io::WouldBlock : Io::Failed;
}

bool SetFlag(int fd, int level, int option) {
    const BOOL on = TRUE;
    return setsockopt(toSocket(fd), level, option, reinterpret_cast<const char*>(&on),
                      sizeof(on)) == 0;
}

int LocalPort(int fd) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(toSocket(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

std::string Dotted(const in_addr& address) {
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
    return dotted;
}

int ResolutionCode(int getaddrinfoResult) {
    // getaddrinfo answers with the Windows Sockets code itself (EAI_NONAME
    // is WSAHOST_NOT_FOUND, and so on): straight into the table.
    return getaddrinfoResult != 0 ? getaddrinfoResult : kUnknownResolutionError;
}

}  // namespace sockio
