// The report in UTF-8: names through FindFirstFileExW, the client's ANSI
// texts converted, the console written in UTF-16.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "driver/status_output.h"

// The header's extern declaration gives this const external linkage; a const at namespace scope
// would otherwise be local to this file.
const bool kStatusTextIsUtf8 = true;

namespace {

// The first call measures and the second fills. The length is passed explicitly, so no terminating
// null is counted. Text that cannot be converted gives an empty string, as empty text does.
std::wstring wide(const std::string& text, UINT codePage) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(codePage, 0, text.data(), size, result.data(), length);
    }
    return result;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    }
    return result;
}

// Seconds since 1970 from a FILETIME (100 ns since 1601).
int64_t calendarSeconds(const FILETIME& time) {
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // For example, 134116992000000000 ticks are 13411699200 seconds since 1601; less 11644473600
    // that is 1767225600, the start of 2026 in UTC.
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

bool Quelmarin_ListStatusFiles(const std::string& directory, bool missingIsEmpty,
                               std::vector<ListedFile>& files) {
    std::wstring pattern = wide(directory, CP_ACP);
    // "C:\in" becomes "C:\in\*", while "C:\in\" only gains the star. An empty directory gives "*",
    // the current directory.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return true;  // an empty directory (a drive's root has no "." entry)
        }
        return missingIsEmpty && error == ERROR_PATH_NOT_FOUND;
    }
    do {
        // In a do-while, continue goes to the condition, so a skipped entry still advances the
        // search.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
            continue;
        }
        files.push_back({utf8(found.cFileName), calendarSeconds(found.ftLastWriteTime)});
    } while (FindNextFileW(search, &found));
    // FindNextFileW returns false at the end and on failure alike. Only the last error tells them
    // apart, and it is read before FindClose can change it.
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

std::string Quelmarin_StatusEncoding(const std::string& text) {
    return utf8(wide(text, CP_ACP));
}

void Quelmarin_WriteStatus(const std::string& report) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, which then get the UTF-8 bytes below.
    if (console != nullptr && console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        // Text still buffered in stdout has to go out first, since WriteConsoleW bypasses that
        // buffer.
        fflush(stdout);
        const std::wstring text = wide(report, CP_UTF8);
        DWORD written = 0;
        WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    fwrite(report.data(), 1, report.size(), stdout);
}
