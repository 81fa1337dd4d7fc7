// The client's side of an answer packet: arbitrary bytes sent by a peer on
// loopback, received whole with the answer time-out, and the response Tran
// taken from them as the exchange does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "socket/socket.h"
#include "trx/packet.h"
#include "trx/tran.h"

namespace {

// A listening socket on 127.0.0.1 that plays the gateway.
class Peer {
  public:
    Peer() {
        SOCKET_Init(nullptr);
        SOCKET_SetTimeouts(1000, 300);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fuzz::Fail("no loopback listener");
        }
        name_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    const std::string& name() const { return name_; }
    int Accept() const { return accept(listener_, nullptr, nullptr); }

  private:
    int listener_ = -1;
    std::string name_;
};

bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// What the exchange does with an answer: the Tran from byte 10 up to the
// first zero, F52 tells a usable answer, F50 chooses F00.
void TakeAnswer(unsigned char* receive, size_t capacity, int length) {
    if (length < 0 || static_cast<size_t>(length) >= capacity || receive[length] != 0) {
        fuzz::Fail("the received answer is not terminated within its buffer");
    }
    char* tran = reinterpret_cast<char*>(receive) + kPacketHeaderSize;
    if (static_cast<size_t>(length) <= kPacketHeaderSize || TRX_TranHasField(tran, "F52") == 0) {
        return;
    }
    char status[3] = {};
    TRX_TranGetField(tran, "F50", status, sizeof status);
    size_t room = capacity - kPacketHeaderSize;
    bool accepted = strcmp(status, "VS") == 0 || strcmp(status, "VP") == 0;
    TRX_TranPutfield(tran, room, "F00", accepted ? "00" : "01");
    TRX_TranPutSeparator(tran, room);
    if (strnlen(tran, room) == room) {
        fuzz::Fail("the response Tran lost its terminator");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Peer peer;
    int handle = SOCKET_Open(peer.name().c_str());
    if (handle < 0) {
        fuzz::Fail("cannot connect to the loopback peer");
    }
    int fd = peer.Accept();
    if (fd < 0) {
        fuzz::Fail("the loopback peer cannot accept");
    }
    SendAll(fd, data, size);
    shutdown(fd, SHUT_WR);

    unsigned char receive[kPacketAreaSize] = {};
    int length = 0;
    int result = SOCKET_ReceivePacket(handle, receive, sizeof receive, &length);
    SOCKET_Close(handle, 2);
    close(fd);
    // Whole when the bytes hold the length field and as many bytes as it
    // announces; bytes beyond that are part of the answer all the same.
    const bool whole =
        size >= 4 && size - 4 >= ((uint64_t{data[0]} << 24) | (uint64_t{data[1]} << 16) |
                                  (uint64_t{data[2]} << 8) | uint64_t{data[3]});
    if (result == 0 && !whole) {
        fuzz::Fail("an answer shorter than its header announces was taken for a whole one");
    }
    if (result != 0 && whole) {
        fuzz::Fail("a whole answer followed by a close was taken for no answer");
    }
    if (result == 0) {
        TakeAnswer(receive, sizeof receive, length);
    }
    return 0;
}
