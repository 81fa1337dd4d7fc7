// The platform calls beneath the connection module: the few places where
// Windows Sockets and POSIX sockets differ (start-up, creating, closing and
// waiting on sockets, error codes), so that the module itself is written
// once. Descriptors are ints on both: Windows' SOCKET values are small and
// the handle table keeps 32-bit descriptors.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>

namespace sockio {

using Clock = std::chrono::steady_clock;

// Starts the platform's socket library (Windows Sockets 2.2); false when it
// cannot be started. Stop ends it. Both may be called more than once.
bool Start();
void Stop();

// A TCP/IPv4 socket, non-blocking when asked and never inherited by child
// processes; -1 on failure.
int NewStreamSocket(bool nonBlocking);
// Accepts a connection on `listening`; the new socket is non-blocking. -1 on
// failure.
int Accept(int listening, sockaddr_in* peer);
// `how`: 0 receiving, 1 sending, 2 both.
void Shutdown(int fd, int how);
void Close(int fd);
// Closes with a reset instead of the orderly end of the stream: what is
// unsent is dropped.
void Abort(int fd);
// Lets a listener restarted at once bind its port again while connections of
// its previous run wait out TIME_WAIT, without letting two listeners share it.
void PrepareListener(int fd);

enum class Connect { Connected, InProgress, Failed };
// Starts a connect on a non-blocking socket.
Connect StartConnect(int fd, const sockaddr_in& address);
// The outcome of a connect that finished: 0, or the platform's error.
int ConnectError(int fd);

enum class Ready { Yes, TimedOut, Error };
// Waits until `fd` can be written (or read), or has an error or hang-up to
// report, or the deadline passes.
Ready WaitReady(int fd, bool forWriting, Clock::time_point deadline);
// Waits without limit until at least one of `fds` can be read (a connection
// to accept, data, or a closed peer); `ready[i]` tells which. -1 on failure.
int WaitReadable(const int* fds, int count, bool* ready);

enum class Io { Done, WouldBlock, Closed, Failed };
// One send or receive that does not block; interrupted calls are retried.
Io SendSome(int fd, const char* data, size_t length, size_t* sent);
Io ReceiveNow(int fd, char* buffer, size_t capacity, size_t* received);

// Sets a boolean socket option to 1; false when refused.
bool SetFlag(int fd, int level, int option);
// The local port of `fd`, or -1.
int LocalPort(int fd);
std::string Dotted(const in_addr& address);

// A code without a row of its own in the resolution table.
inline constexpr int kUnknownResolutionError = -1;
// The Windows Sockets code (11001 and so on) of a getaddrinfo failure, or
// kUnknownResolutionError when it has none; never 0, which means resolved.
int ResolutionCode(int getaddrinfoResult);

}  // namespace sockio
