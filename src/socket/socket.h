// Gateway connection module: small integer handles (0..255) for TCP
// connections and listening sockets, one table per process.
//
// Names: "host:port" opens a client connection (everything from the first ","
// after ":" is ignored); a name without ":" opens a listening socket on that
// port on all interfaces. Every connect is bounded by the connect time-out and
// every receive by the answer time-out (SOCKET_SetTimeouts).
#pragma once

#include <cstdint>

int SOCKET_Init(const char* options);
int SOCKET_Exit();
int SOCKET_Open(const char* name);
int SOCKET_Close(int handle, int how);

// Sends all `*length` bytes; `*length` comes back as the bytes sent. 0 or -1.
int SOCKET_Send(int handle, const void* data, int* length);

// One receive on a connection handle (0, `*length` = bytes, at least 1), or an
// accept on a listening handle (the new handle id, `*length` = 0); -1 on
// failure, on a peer that closed, or when the answer time-out ran out.
int SOCKET_Receive(int handle, void* buffer, int capacity, int* length);

// Receives a whole gateway packet: reads until the length in its 10-byte
// header is satisfied, however long the pauses between segments, within the
// answer time-out counted from the call (made right after the send). Bytes
// that arrive in the same read beyond the announced length are kept. At most
// capacity - 1 bytes are kept (the rest is read and dropped) so that the
// caller's zero-cleared buffer stays terminated. 0 with `*length` > 0; -1
// when the answer is not whole when the time-out runs out, the peer closes or
// the connection fails (logged with the bytes received and announced), or
// when nothing arrived.
int SOCKET_ReceivePacket(int handle, void* buffer, int capacity, int* length);

// As SOCKET_Send on a bare descriptor, without logging; nothing to send is 0.
int SOCKET_SendRaw(int descriptor, const void* data, int* length);
// Reads one message prefixed with its length (4 bytes in the sender's own byte
// order, prefix not counted) from a bare descriptor. A prefix that arrives in
// pieces is gathered whole. At most `capacity` bytes are kept, prefix
// included; the rest of a longer message is read and dropped, so a caller
// tells a cut message by `*length` < 4 + prefix. Always returns 0; `*length`
// is the bytes kept, 0 when the peer closed first, -1 on an error or when
// nothing arrived within the answer time-out.
int SOCKET_ReceiveRaw(int descriptor, void* buffer, int capacity, int* length);

// 1 when a connection to "host:port" could be opened (and closed again).
short SOCKET_TestConnection(const char* name);
int SOCKET_SetOption(int handle, int level);
// Waits, without a time-out, for activity on the listening sockets and the
// connections accepted on them (single-threaded mode); -1 when there is
// nothing to wait on.
int SOCKET_Select();
short SOCKET_IsSet(int handle);

// Time-outs of every later connect, and of every later receive and send, in
// milliseconds (defaults 5000 and 30000; a value below 1 restores its
// default). Process-wide, like the handle table.
void SOCKET_SetTimeouts(int connectTimeoutMs, int answerTimeoutMs);

// The local port of a handle's socket (the port a listening handle took when
// opened with port 0), or -1.
int SOCKET_LocalPort(int handle);
