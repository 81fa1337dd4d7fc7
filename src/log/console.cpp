// Formatting for the console writer, the same on every platform.
#include "log/console.h"

#include <cstdarg>
#include <string>

void LOG_ConsolePrintf(FILE* stream, const char* format, ...) {
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_copy(again, args);
    const int needed = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    // The count leaves out the terminating NUL: 1023 characters still fit, while 1024 would be cut
    // and are formatted again into 1025 bytes.
    if (static_cast<size_t>(needed) < sizeof small) {
        LOG_ConsoleWrite(stream, std::string_view(small, static_cast<size_t>(needed)));
    } else {
        std::string large(static_cast<size_t>(needed) + 1, '\0');
        vsnprintf(large.data(), large.size(), format, again);
        large.resize(static_cast<size_t>(needed));
        LOG_ConsoleWrite(stream, large);
    }
    va_end(again);
}
