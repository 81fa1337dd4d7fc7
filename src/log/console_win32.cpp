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

void LOG_ConsoleWrite(FILE* stream, std::string_view text) {
    const intptr_t os = _get_osfhandle(_fileno(stream));
    HANDLE handle = reinterpret_cast<HANDLE>(os);
    DWORD mode = 0;
    if (os == -1 || os == -2 || handle == nullptr || !GetConsoleMode(handle, &mode)) {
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
