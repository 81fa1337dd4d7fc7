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
