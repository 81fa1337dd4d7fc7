// The console on Windows: a console handle gets UTF-16 through
// WriteConsoleW, converted from the ANSI code page; anything else (a file, a
// pipe, no handle at all under the service manager) the bytes through the C
// runtime, unchanged.
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "log/console.h"

std::wstring LOG_ConsoleWide(std::string_view text, unsigned codePage) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
        MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

namespace {

// The console behind `stream`, or null. The standard handles are asked of
// the system: a service has none, and its streams no valid descriptor to
// ask the C runtime about.
HANDLE consoleOf(FILE* stream) {
    HANDLE handle = nullptr;
    if (stream == stdout) {
        handle = GetStdHandle(STD_OUTPUT_HANDLE);
    } else if (stream == stderr) {
        handle = GetStdHandle(STD_ERROR_HANDLE);
    } else if (const int fd = _fileno(stream); fd >= 0) {
        handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    }
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        return nullptr;
    }
    return handle;
}

}  // namespace

void LOG_ConsoleWrite(FILE* stream, std::string_view text) {
    HANDLE handle = consoleOf(stream);
    if (handle == nullptr) {
        fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    // What went through the C runtime before comes first.
    fflush(stream);
    const std::wstring wide = LOG_ConsoleWide(text, CP_ACP);
    // Older consoles refuse very long writes: in pieces.
    constexpr size_t kPiece = 8192;
    for (size_t at = 0; at < wide.size(); at += kPiece) {
        const DWORD count = static_cast<DWORD>(std::min(kPiece, wide.size() - at));
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.data() + at, count, &written, nullptr)) {
            return;
        }
    }
}
