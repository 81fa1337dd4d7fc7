// Gateway packet framing. A packet is a 10-byte header and a Tran:
//
//   offset 0  4 bytes  length: bytes after this field = Tran length + 6, big-endian
//   offset 4  2 bytes  transaction type, big-endian (0 keep-alive, 1 validation, 3 other)
//   offset 6  4 bytes  tag: the client's name, zero-padded when shorter than 4
//   offset 10 n bytes  the Tran, without terminator
//
// The answer comes back with the same header; the client skips it and reads
// the response Tran from offset 10.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPacketHeaderSize = 10;
inline constexpr size_t kPacketAreaSize = 4096;

// Lays the packet out in `packet` (of `packetSize` bytes) and puts a zero byte
// after the Tran, so that callers may log the Tran from offset 10 as text; that
// byte is not part of the packet. Returns the packet length (Tran length + 10),
// or -1 when the tag or the Tran is null or empty, or when the packet and its
// zero byte would not fit (a 4096-byte area takes a Tran of 4085 characters);
// the area is then untouched.
int TRX_MakePacket(uint16_t type, const char* tag, const char* tran, unsigned char* packet,
                   size_t packetSize);

// 1 when the tag begins with "CLI" and the Tran begins with "|". The packet
// must hold at least 11 bytes (a cleared receive area does); the sized form
// gives 0 for fewer and suits bytes as received.
short TRX_IsPacketValid(const unsigned char* packet);
short TRX_IsPacketValid(const unsigned char* packet, size_t length);

// The packet's type when `kind` accepts it, else 0. Kinds: 0 takes 1, 3, 7;
// 1 takes 1, 2, 3, 4, 7, 8, 99; 2 takes 2, 4; 3 takes 8; any other none.
// The sized form gives 0 for fewer than 10 bytes.
short TRX_IsTransactionOK(short kind, const unsigned char* packet);
short TRX_IsTransactionOK(short kind, const unsigned char* packet, size_t length);

// Reads the header's length field (the bytes that follow it).
uint32_t TRX_PacketLength(const unsigned char* header);

// The transaction types, in one place. A request goes out with G99 "000020"
// (a validation: action code "290020") in a packet of type 1, or with
// "000010" (any other action) in a packet of type 3; a keep-alive message is
// a packet of type 0. The gateway answers with F99 "000021" or "000011"; the
// client's own answers carry "000021" for a validation and "000031"
// otherwise. A record queued by an older client may carry the answer's type
// as its G99: it is sent as the request's.
struct TransactionType {
    const char* requestType;  // G99 as the gateway receives it
    uint16_t packetType;
    const char* gatewayAnswerType;  // F99 of the gateway's answer
    const char* ownAnswerType;      // F99 of the client's own answer
};
inline constexpr TransactionType kValidationTransaction{"000020", 1, "000021", "000021"};
inline constexpr TransactionType kOtherTransaction{"000010", 3, "000011", "000031"};
inline constexpr const char* kValidationActionCode = "290020";
inline constexpr uint16_t kKeepAlivePacketType = 0;

// The transaction a G99 stands for (a request's, or the answer's type a
// queued record may carry), or null for anything else.
const TransactionType* TRX_TransactionOf(const char* g99);

// The transaction of a request by its action code (the G99 read from the
// request file): a validation for "290020", the other kind for anything else.
const TransactionType& TRX_TransactionOfAction(const char* actionCode);

// Whether an answer of type F99 is written as a cancellation's: anything but
// "000021" and the client's own "000031".
bool TRX_AnswerIsCancellation(const char* f99);
