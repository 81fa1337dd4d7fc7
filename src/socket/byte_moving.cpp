// Moving bytes over a non-blocking socket within a deadline: every wait ends
// by the deadline, so no peer can hold a caller longer than its time-out.
#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "socket/socket.h"
#include "socket/socket_parts.h"

using namespace sockparts;
using sockio::Clock;
using sockio::Ready;
using std::chrono::milliseconds;

// ---- time ----------------------------------------------------------------

Clock::time_point sockparts::DeadlineIn(int ms) {
    return Clock::now() + milliseconds(ms);
}

// ---- byte moving ---------------------------------------------------------

// Every wait on the network starts with the log written out: what was
// gathered of the request so far is on disk while the peer takes its time.
Ready sockparts::WaitReady(int fd, bool forWriting, Clock::time_point deadline) {
    LOG_Flush();
    return sockio::WaitReady(fd, forWriting, deadline);
}

// Sends all `length` bytes, continuing partial sends; `*sent` tells how many
// went out.
Outcome sockparts::SendAll(int fd, const char* data, int length, Clock::time_point deadline,
                           int* sent) {
    *sent = 0;
    while (*sent < length) {
        size_t n = 0;
        const sockio::Io io =
            sockio::SendSome(fd, data + *sent, static_cast<size_t>(length - *sent), &n);
        if (io == sockio::Io::Done) {
            *sent += static_cast<int>(n);
            continue;
        }
        if (io == sockio::Io::WouldBlock) {
            const Ready ready = WaitReady(fd, true, deadline);
            if (ready == Ready::TimedOut) {
                return Outcome::TimedOut;
            }
            if (ready == Ready::Error) {
                return Outcome::Failed;
            }
            continue;
        }
        return Outcome::Failed;
    }
    return Outcome::Done;
}

// One receive of up to `capacity` bytes, waiting until the deadline for data.
Outcome sockparts::ReceiveSome(int fd, char* buffer, size_t capacity, Clock::time_point deadline,
                               size_t* received) {
    *received = 0;
    for (;;) {
        switch (sockio::ReceiveNow(fd, buffer, capacity, received)) {
            case sockio::Io::Done:
                return Outcome::Done;
            case sockio::Io::Closed:
                return Outcome::Closed;
            case sockio::Io::Failed:
                return Outcome::Failed;
            case sockio::Io::WouldBlock:
                break;
        }
        const Ready ready = WaitReady(fd, false, deadline);
        if (ready == Ready::TimedOut) {
            return Outcome::TimedOut;
        }
        if (ready == Ready::Error) {
            return Outcome::Failed;
        }
    }
}

// Receives into `buffer` until `wanted` bytes are in (from `*have` on), the
// peer closes, or the deadline passes. Bytes beyond `keep` are read and
// dropped so that no message can overrun the caller's buffer.
Outcome sockparts::ReceiveUpTo(int fd, char* buffer, size_t keep, uint64_t wanted,
                               Clock::time_point deadline, uint64_t* have) {
    char discard[1024];
    while (*have < wanted) {
        char* into = *have < keep ? buffer + *have : discard;
        const uint64_t room = *have < keep ? keep - *have : sizeof(discard);
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(room, wanted - *have));
        size_t got = 0;
        const Outcome outcome = ReceiveSome(fd, into, ask, deadline, &got);
        if (outcome != Outcome::Done) {
            return outcome;
        }
        *have += got;
    }
    return Outcome::Done;
}

int SOCKET_SendRaw(int descriptor, const void* data, int* length) {
    if (*length <= 0) {
        *length = 0;
        return 0;
    }
    int sent = 0;
    const Outcome outcome = SendAll(descriptor, static_cast<const char*>(data), *length,
                                    DeadlineIn(AnswerTimeoutMs()), &sent);
    *length = sent;
    return outcome == Outcome::Done ? 0 : -1;
}

int SOCKET_ReceiveRaw(int descriptor, void* buffer, int capacity, int* length) {
    char* bytes = static_cast<char*>(buffer);
    const size_t keep = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    const Clock::time_point deadline = DeadlineIn(AnswerTimeoutMs());
    // The prefix is gathered whole even when it comes in pieces, and kept in
    // the caller's buffer as far as it fits.
    unsigned char prefix[4];
    uint64_t have = 0;
    Outcome outcome = ReceiveUpTo(descriptor, reinterpret_cast<char*>(prefix), sizeof(prefix), 4,
                                  deadline, &have);
    if (keep > 0) {
        memcpy(bytes, prefix, std::min<size_t>(static_cast<size_t>(have), keep));
    }
    if (have == 0) {
        *length = outcome == Outcome::Closed ? 0 : -1;
        return 0;
    }
    if (outcome == Outcome::Done) {
        uint32_t announced;
        memcpy(&announced, prefix, sizeof(announced));  // the sender's own byte order
        outcome = ReceiveUpTo(descriptor, bytes, keep, 4 + uint64_t{announced}, deadline, &have);
    }
    *length = static_cast<int>(std::min<uint64_t>(have, keep));
    return 0;
}

int SOCKET_ReceivePacket(int handle, void* buffer, int capacity, int* length) {
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_ReceivePacket Entry");
    *length = 0;
    const int fd = ConnectionDescriptor(handle);
    if (fd < 0 || buffer == nullptr || capacity < 2) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_ReceivePacket recv");
        return -1;
    }
    char* bytes = static_cast<char*>(buffer);
    // One byte of the caller's zero-cleared buffer stays untouched, so the
    // answer read as text is always terminated.
    const size_t keep = static_cast<size_t>(capacity) - 1;
    // However long the pauses between segments (a lost segment comes again
    // only after a retransmission time-out), the answer may take the whole
    // answer time-out to arrive, and never longer.
    const Clock::time_point deadline = DeadlineIn(AnswerTimeoutMs());

    uint64_t have = 0;
    uint64_t wanted = 0;  // 0 until the length field is in
    unsigned char header[4] = {};
    char discard[1024];
    Outcome outcome = Outcome::Done;
    while (wanted == 0 || have < wanted) {
        // Past the caller's capacity the bytes are read and dropped. A read is
        // never limited to the length announced: what a gateway sent beyond it
        // in the same read is kept, as a single receive would keep it.
        char* into = have < keep ? bytes + have : discard;
        const uint64_t room = have < keep ? keep - have : sizeof(discard);
        size_t got = 0;
        outcome = ReceiveSome(fd, into, static_cast<size_t>(room), deadline, &got);
        if (outcome != Outcome::Done) {
            break;
        }
        for (uint64_t at = have; at < have + got && at < sizeof(header); ++at) {
            header[at] = static_cast<unsigned char>(into[at - have]);
        }
        have += got;
        if (wanted == 0 && have >= sizeof(header)) {
            wanted = 4 + ((uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) |
                          (uint64_t{header[2]} << 8) | uint64_t{header[3]});
        }
    }
    switch (outcome) {
        case Outcome::Done:
            break;
        case Outcome::Closed:
            LOG_Write(LOG_SOCKET_INFO, "SOCKET_ReceivePacket socket %d hung up", fd);
            break;
        case Outcome::TimedOut:
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_ReceivePacket tiempo de espera agotado Socket=[%d]", fd);
            break;
        case Outcome::Failed:
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_ReceivePacket recv");
            break;
    }
    if (outcome != Outcome::Done) {
        // An answer shorter than its header announces is no answer: its first
        // fields alone would be written as if the gateway had said nothing
        // more.
        if (have > 0 && wanted == 0) {
            LOG_Write(LOG_SOCKET_ERROR,
                      "SOCKET_ReceivePacket respuesta incompleta, recibidos [%llu] bytes, "
                      "sin la longitud de la cabecera",
                      static_cast<unsigned long long>(have));
        } else if (have > 0) {
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_ReceivePacket respuesta incompleta, recibidos [%llu] de [%llu] bytes",
                static_cast<unsigned long long>(have), static_cast<unsigned long long>(wanted));
        }
        return -1;
    }
    const int kept = static_cast<int>(std::min<uint64_t>(have, keep));
    if (have > keep) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_ReceivePacket respuesta demasiado larga, descartados [%llu] bytes",
                  static_cast<unsigned long long>(have - keep));
    }
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_ReceivePacket recibio OK HandleId=[%d] Socket=[%d] Len=[%d]", handle, fd,
              kept);
    *length = kept;
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_ReceivePacket Exit");
    return 0;
}
