// The operating system's random source on Windows: rand_s (RtlGenRandom).
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstddef>
#include <cstring>

#include "recovery/request_journal.h"

// Draws one unsigned int at a time and copies its bytes out until the buffer is full.
int Quelmarin_RandomBytes(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) {
            return -1;
        }
        // The last draw may be cut: with 4-byte values, size 10 takes 4, 4, then 2.
        const size_t chunk = size < sizeof value ? size : sizeof value;
        memcpy(bytes, &value, chunk);
        bytes += chunk;
        size -= chunk;
    }
    return 0;
}
