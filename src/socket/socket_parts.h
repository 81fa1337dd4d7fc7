// The parts of the connection module that live in files of their own, and
// what they read of the module's state: byte moving within a deadline
// (byte_moving.cpp) and names and their resolution (names.cpp). Not for use
// outside the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "socket/socket_internal.h"
#include "socket/socket_io.h"

namespace sockparts {

enum class Outcome { Done, Closed, TimedOut, Failed };

// The module's answer time-out, whether it was started, and the stand-in
// resolver (null: getaddrinfo).
int AnswerTimeoutMs();
bool Started();
SocketResolver Resolver();
// The descriptor of a connection handle; -1 for a free or listening one.
int ConnectionDescriptor(int handle);

sockio::Clock::time_point DeadlineIn(int ms);

// Every wait on the network starts with the log written out.
sockio::Ready WaitReady(int fd, bool forWriting, sockio::Clock::time_point deadline);

// Sends all `length` bytes, continuing partial sends; `*sent` tells how many
// went out.
Outcome SendAll(int fd, const char* data, int length, sockio::Clock::time_point deadline,
                int* sent);

// One receive of up to `capacity` bytes, waiting until the deadline for data.
Outcome ReceiveSome(int fd, char* buffer, size_t capacity, sockio::Clock::time_point deadline,
                    size_t* received);

// Receives into `buffer` until `wanted` bytes are in (from `*have` on), the
// peer closes, or the deadline passes. Bytes beyond `keep` are read and
// dropped so that no message can overrun the caller's buffer.
Outcome ReceiveUpTo(int fd, char* buffer, size_t keep, uint64_t wanted,
                    sockio::Clock::time_point deadline, uint64_t* have);

// A port number read the way atoi reads it, without its overflow.
long ReadPort(const char* text);

// The log's text for a resolution failure code.
const char* ResolutionMessage(int code);

// Resolves `host` to its first IPv4 address; 0, or the Windows Sockets code
// of the failure.
int ResolveHost(const std::string& host, in_addr* address);

}  // namespace sockparts
