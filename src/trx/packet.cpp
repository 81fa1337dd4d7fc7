// Packet framing and the receiving side's checks. The header layout is in
// packet.h; multi-byte numbers are big-endian whatever the host's order.
// TRX_MakePacket writes nothing unless the whole packet and the zero byte
// after it fit in the area it is given.
#include "trx/packet.h"

#include <cstring>
#include <initializer_list>

#include "log/log.h"

namespace {

// kTagOffset plus kTagSize must equal kPacketHeaderSize (6 + 4 = 10), because the Tran is copied
// to that offset right behind the tag.
constexpr size_t kTagOffset = 6;
constexpr size_t kTagSize = 4;

// No kind lists type 0. TRX_IsTransactionOK depends on that, since it returns the accepted type
// itself and uses 0 for a refusal.
bool acceptsType(short kind, short type) {
    switch (kind) {
        case 0:
            return type == 1 || type == 3 || type == 7;
        case 1:
            return type == 1 || type == 2 || type == 3 || type == 4 || type == 7 || type == 8 ||
                   type == 99;
        case 2:
            return type == 2 || type == 4;
        case 3:
            return type == 8;
        default:
            return false;
    }
}

}  // namespace

int TRX_MakePacket(uint16_t type, const char* tag, const char* tran, unsigned char* packet,
                   size_t packetSize) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_MakePacket Entry");
    int result = -1;
    if (tag != nullptr && tran != nullptr && *tag != '\0' && *tran != '\0' && packet != nullptr) {
        size_t n = strlen(tran);
        // One byte more than the packet: callers log the Tran from offset 10 as text.
        if (n + kPacketHeaderSize >= packetSize || n + kPacketHeaderSize > 0x7fffffff) {
            // The refusal comes before the first write, so the area stays as it was. The second
            // bound keeps n + 10 within the int result.
            LOG_Write(LOG_TRX_ERROR, "TRX_MakePacket Tran de %zu bytes no cabe en el paquete", n);
        } else {
            // Counts the 2 type bytes, the 4 tag bytes and the Tran: 20 characters give 26. The
            // bound above keeps the cast from losing bits.
            uint32_t length = static_cast<uint32_t>(n + 6);
            packet[0] = static_cast<unsigned char>(length >> 24);
            packet[1] = static_cast<unsigned char>(length >> 16);
            packet[2] = static_cast<unsigned char>(length >> 8);
            packet[3] = static_cast<unsigned char>(length);
            packet[4] = static_cast<unsigned char>(type >> 8);
            packet[5] = static_cast<unsigned char>(type);
            // The tag is the name, held zero-filled: never read past its end.
            size_t tagLength = strnlen(tag, kTagSize);
            // Clearing before copying supplies the padding: "AB" becomes 'A', 'B', 0, 0.
            memset(packet + kTagOffset, 0, kTagSize);
            memcpy(packet + kTagOffset, tag, tagLength);
            memcpy(packet + kPacketHeaderSize, tran, n);
            packet[kPacketHeaderSize + n] = 0;
            result = static_cast<int>(n + kPacketHeaderSize);
        }
    }
    LOG_Write(LOG_TRX_DEBUG, "TRX_MakePacket Exit");
    return result;
}

short TRX_IsPacketValid(const unsigned char* packet, size_t length) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_IsPacketValid Entry");
    short valid = 0;
    // Strictly greater, because the first byte of the Tran, at offset 10, is read below.
    if (packet != nullptr && length > kPacketHeaderSize) {
        char tag[kTagSize + 1] = {};
        memcpy(tag, packet + kTagOffset, kTagSize);
        // Three characters are compared, so "CLI" and "CLI1" both pass and "XCLI" does not.
        valid = (strncmp(tag, "CLI", 3) == 0 && packet[kPacketHeaderSize] == '|') ? 1 : 0;
    }
    LOG_Write(LOG_TRX_DEBUG, "TRX_IsPacketValid Exit");
    return valid;
}

short TRX_IsPacketValid(const unsigned char* packet) {
    // Claims 11 bytes, the smallest length that gets past the size check; null is still refused
    // there.
    return TRX_IsPacketValid(packet, kPacketHeaderSize + 1);
}

short TRX_IsTransactionOK(short kind, const unsigned char* packet, size_t length) {
    if (packet == nullptr || length < kPacketHeaderSize) {
        return 0;
    }
    // All 16 bits count: 0x0103 is 259, not 3. 0xFFFF turns into -1, which no kind accepts.
    short type = static_cast<short>((packet[4] << 8) | packet[5]);
    LOG_Write(LOG_TRX_DEBUG, "TRX_IsTransactionOK TranType=[%hd]", type);
    return acceptsType(kind, type) ? type : 0;
}

short TRX_IsTransactionOK(short kind, const unsigned char* packet) {
    return TRX_IsTransactionOK(kind, packet, kPacketHeaderSize);
}

// The caller must supply four readable bytes. Each byte is widened before its shift, so a first
// byte of 0x80 or more does not reach the sign bit of an int.
uint32_t TRX_PacketLength(const unsigned char* header) {
    return (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
           (static_cast<uint32_t>(header[2]) << 8) | static_cast<uint32_t>(header[3]);
}

const TransactionType* TRX_TransactionOf(const char* g99) {
    if (g99 == nullptr) {
        return nullptr;
    }
    // The result points at a namespace-scope constant, so it stays valid and is not the caller's
    // to free. "000031" matches neither field and gives null.
    for (const TransactionType* type : {&kValidationTransaction, &kOtherTransaction}) {
        if (strcmp(g99, type->requestType) == 0 || strcmp(g99, type->gatewayAnswerType) == 0) {
            return type;
        }
    }
    return nullptr;
}

const TransactionType& TRX_TransactionOfAction(const char* actionCode) {
    // A null action code falls to the other kind, so there is a transaction to refer to in either
    // case.
    return actionCode != nullptr && strcmp(actionCode, kValidationActionCode) == 0
               ? kValidationTransaction
               : kOtherTransaction;
}

bool TRX_AnswerIsCancellation(const char* f99) {
    // The comparison is with ownAnswerType, so the gateway's "000011" counts as a cancellation
    // here, as does null.
    return f99 == nullptr || (strcmp(f99, kValidationTransaction.ownAnswerType) != 0 &&
                              strcmp(f99, kOtherTransaction.ownAnswerType) != 0);
}
