// Placeholder until the connection module lands; replaced by socket_posix.cpp.
#include "socket/socket.h"

// Nothing here opens a socket or keeps state: starting, opening, sending and receiving on a handle
// fail with -1, a connection test answers 0 for not connected, and closing or exiting succeeds
// because there is nothing to release.
int SOCKET_Init(const char*) { return -1; }
int SOCKET_Exit() { return 0; }
int SOCKET_Open(const char*) { return -1; }
int SOCKET_Close(int, int) { return 0; }
int SOCKET_Send(int, const void*, int* length) { *length = 0; return -1; }
int SOCKET_Receive(int, void*, int, int*) { return -1; }
int SOCKET_ReceivePacket(int, void*, int, int*) { return -1; }
int SOCKET_SendRaw(int, const void*, int*) { return -1; }
int SOCKET_ReceiveRaw(int, void*, int, int*) { return 0; }
short SOCKET_TestConnection(const char*) { return 0; }
int SOCKET_SetOption(int, int) { return 0; }
int SOCKET_Select() { return -1; }
short SOCKET_IsSet(int) { return 0; }
void SOCKET_SetTimeouts(int, int) {}
int SOCKET_LocalPort(int) { return -1; }
