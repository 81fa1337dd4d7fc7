// Hooks of the connection module for its own tests and for the gateway
// simulator; not for the client.
#pragma once

struct addrinfo;

// Names the lock that multithreaded mode takes instead of "trxsock.mutex", so
// that a test can hold, break or time out its own lock without touching the
// one other processes share. Takes effect at the next SOCKET_Init; a null
// name restores "trxsock.mutex".
void SOCKET_UseMutexName(const char* name);

// Closes a connection handle with a reset (a zero linger time) instead of an
// orderly close, as a gateway that crashes or drops the connection would; what
// is not yet sent is lost. 0, or -1 for a handle without a connection.
int SOCKET_Abort(int handle);

// Stands in for getaddrinfo in every later resolution, so that a test can
// make the resolver fail as a real one seldom does (out of descriptors, out
// of memory); null restores getaddrinfo. The stand-in's results are released
// with freeaddrinfo.
using SocketResolver = int (*)(const char* host, const char* service, const addrinfo* hints,
                               addrinfo** found);
void SOCKET_UseResolver(SocketResolver resolver);
