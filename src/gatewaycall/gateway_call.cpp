/*
 * Carries a request to the gateway and its answer back over one socket handle. Open connects, Send
 * writes the packet, and Receive closes the handle once it has tried to read, so another exchange
 * has to start with Open. Each step reports failure both by returning false and by telling
 * Unreachable.
 */
#include "gatewaycall/gateway_call.h"

#include <cstring>

#include "log/log.h"
#include "socket/socket.h"
#include "trx/packet.h"

std::string GATEWAY_Name(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

bool GatewayCall::Open(const std::string& name) {
    // Drops a connection left from an earlier call, whose handle would otherwise be overwritten.
    Close();
    handle_ = SOCKET_Open(name.c_str());
    tell(handle_ != -1 ? GatewayEvent::Connected : GatewayEvent::Unreachable);
    return handle_ != -1;
}

bool GatewayCall::Send(const unsigned char* packet, int length) {
    if (handle_ != -1 && SOCKET_Send(handle_, packet, &length) != -1) {
        return true;
    }
    tell(GatewayEvent::Unreachable);
    return false;
}

void GatewayCall::LogSent(const unsigned char* packet) const {
    LOG_Write(LOG_INFO, "%s", "");
    LOG_Write(LOG_INFO, "%s Envio hacia el Gateway:[%s]", caller_,
              reinterpret_cast<const char*>(packet + kPacketHeaderSize));
    LOG_Write(LOG_INFO, "%s", "");
}

bool GatewayCall::Receive(unsigned char* area, size_t size, const char*& tran) {
    tran = "";
    if (handle_ == -1 || size <= kPacketHeaderSize) {
        tell(GatewayEvent::Unreachable);
        return false;
    }
    // Zeros after a shorter answer end its text for tran and the log.
    memset(area, 0, size);
    int received = 0;
    const int result = SOCKET_ReceivePacket(handle_, area, static_cast<int>(size), &received);
    Close();
    if (result == -1) {
        tell(GatewayEvent::Unreachable);
        return false;
    }
    tell(GatewayEvent::Answered);
    // tran points into area and lives as long as it does; an answer with nothing after the header
    // leaves it empty.
    if (received > static_cast<int>(kPacketHeaderSize)) {
        tran = reinterpret_cast<const char*>(area + kPacketHeaderSize);
    }
    LOG_Write(LOG_INFO, "%s", "");
    LOG_Write(LOG_INFO, "%s Recibio del Gateway:[%s]", caller_, tran);
    LOG_Write(LOG_INFO, "%s", "");
    return true;
}

void GatewayCall::Close() {
    if (handle_ != -1) {
        SOCKET_Close(handle_, 2);
        handle_ = -1;
    }
}
