// Gateway names: "host:port" read apart, the host resolved to an IPv4
// address, and the texts the log gives resolution failures.
//
// On Windows getaddrinfo reports the Windows Sockets codes themselves; on
// POSIX, resolution failures map onto the rows of the log as follows:
//   SOCKET_Init not run (or SOCKET_Exit done)     -> 10093 (WSANOTINITIALISED)
//   EAI_NONAME                                     -> 11001 (host not found)
//   EAI_AGAIN                                      -> 11002 (try again)
//   EAI_FAIL                                       -> 11003 (non-recoverable)
//   EAI_NODATA, EAI_ADDRFAMILY, no IPv4 address    -> 11004 (no data record)
//   anything else (EAI_SYSTEM, EAI_MEMORY, ...)    -> "error de winsock desconocido",
//                                                     and the open fails
#include <algorithm>
#include <cctype>
#include <string>

#include "socket/socket_io.h"
#include "socket/socket_parts.h"

// ---- names ---------------------------------------------------------------

// Reads a port number the way atoi reads it (leading blanks, a sign, the
// leading digits; no number gives 0), without atoi's overflow. Everything
// from the first character that is no digit, a "," included, plays no part.
long sockparts::ReadPort(const char* text) {
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    long value = 0;
    while (isdigit(static_cast<unsigned char>(*text))) {
        value = std::min(value * 10 + (*text - '0'), 1000000L);
        ++text;
    }
    return negative ? -value : value;
}

const char* sockparts::ResolutionMessage(int code) {
    switch (code) {
        case 10004:
            return "SOCKET_Open A blocking Windows Socket 1.1 call was canceled through "
                   "WSACancelBlockingCall.";
        case 10014:
            return "SOCKET_Open The name parameter is not a valid part of the user address space.";
        case 10036:
            return "SOCKET_Open A blocking Windows Sockets 1.1 call is in progress, or the "
                   "service provider is still processing a callback function.";
        case 10050:
            return "SOCKET_Open gethostbyname The network subsystem has failed.";
        case 10093:
            return "SOCKET_Open gethostbyname A successful WSAStartup call must occur before "
                   "using this function.";
        case 11001:
            return "SOCKET_Open Authoritative Answer Host not found.";
        case 11002:
            return "SOCKET_Open Nonauthoritative Host not found, or server failure.";
        case 11003:
            return "SOCKET_Open A nonrecoverable error occurred.";
        case 11004:
            return "SOCKET_Open Valid name, no data record of requested type.";
        default:
            return "SOCKET_Open error de winsock desconocido";
    }
}

// Resolves `host` (a name of any length, or a dotted IPv4 address) to its
// first IPv4 address; 0, or the Windows Sockets code of the failure.
int sockparts::ResolveHost(const std::string& host, in_addr* address) {
    if (!Started()) {
        return 10093;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = Resolver() != nullptr ? Resolver()(host.c_str(), nullptr, &hints, &found)
                                         : getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        return sockio::ResolutionCode(rc);
    }
    int code = 11004;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addr != nullptr) {
            *address = reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
            code = 0;
            break;
        }
    }
    freeaddrinfo(found);
    return code;
}
