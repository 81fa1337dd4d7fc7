// Hooks of the connection module for its own tests; not for the client.
#pragma once

// Names the lock that multithreaded mode takes instead of "trxsock.mutex", so
// that a test can hold, break or time out its own lock without touching the
// one other processes share. Takes effect at the next SOCKET_Init; a null
// name restores "trxsock.mutex".
void SOCKET_UseMutexName(const char* name);
