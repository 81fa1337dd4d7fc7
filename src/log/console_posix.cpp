// The console on POSIX: a terminal takes the client's bytes as they are.
#include "log/console.h"

void LOG_ConsoleWrite(FILE* stream, std::string_view text) {
    fwrite(text.data(), 1, text.size(), stream);
}
