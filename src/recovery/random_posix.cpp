// The operating system's random source on POSIX: getrandom.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "recovery/request_journal.h"

// Asks again for whatever is still missing until the buffer is full; on -1 it may be partly
// filled.
int Quelmarin_RandomBytes(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            // A signal came before any byte was given: nothing to advance, so ask again.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return 0;
}
