/*
 * Joins path components, checks a path against the platform's length limits, and makes a directory
 * absolute for display. The buffer join and the string join follow the same separator rule, so a
 * change to one has to be made in the other. Nothing is kept between calls.
 */
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "file/file.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

int FILE_BuildPath(char* dest, size_t size, const char* first, ...) {
    if (dest == nullptr || size == 0) {
        return -1;
    }
    // The bounded scan refuses a destination without a terminating zero instead of reading past
    // it.
    size_t length = strnlen(dest, size);
    if (length >= size) {
        return -1;
    }
    size_t start = length;
    va_list args;
    va_start(args, first);
    bool isFirst = true;
    for (const char* part = first; part != nullptr; part = va_arg(args, const char*)) {
        // An empty result also gets a separator before a later part: "" and "x.xml" join as a
        // separator followed by "x.xml".
        bool separator = !isFirst && !(length > 0 && FILE_IsSeparator(dest[length - 1]));
        size_t partLength = strlen(part);
        // The >= reserves the byte for the terminating zero: with `size` 12, a joined length of 11
        // fits and 12 is refused.
        if (length + (separator ? 1 : 0) + partLength >= size) {
            va_end(args);
            // Earlier parts may already have been copied; ending the string at its old length
            // drops them.
            dest[start] = '\0';
            return -1;
        }
        if (separator) {
            dest[length++] = kPathSeparator;
        }
        memcpy(dest + length, part, partLength);
        length += partLength;
        dest[length] = '\0';
        isFirst = false;
    }
    va_end(args);
    return 0;
}

std::string FILE_JoinPath(std::initializer_list<std::string_view> components) {
    std::string path;
    bool isFirst = true;
    for (std::string_view part : components) {
        if (!isFirst && (path.empty() || !FILE_IsSeparator(path.back()))) {
            path += kPathSeparator;
        }
        path += part;
        isFirst = false;
    }
    return path;
}

bool FILE_PathFits(std::string_view path) {
    if (path.size() > kMaxPathLength) {
        return false;
    }
    size_t nameStart = 0;
    // The loop runs one step past the last character so that a final name without a separator is
    // measured too. In "out/r.xml" the checks fall at 3 and 9, for names of 3 and 5.
    for (size_t at = 0; at <= path.size(); ++at) {
        if (at == path.size() || FILE_IsSeparator(path[at])) {
            if (at - nameStart > kMaxNameLength) {
                return false;
            }
            nameStart = at + 1;
        }
    }
    return true;
}

std::string FILE_DisplayPath(const std::string& directory) {
#ifdef _WIN32
    // In the ANSI code page, as every other path the client shows: the
    // file-system library would give UTF-8 here.
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(directory.c_str(), sizeof full, full, nullptr);
    // When the buffer is too small, the call returns the size it needs, so such a path goes on to
    // the file-system library below.
    if (length > 0 && length < sizeof full) {
        std::string text(full, length);
        // A drive root such as "C:\" is exactly three characters and keeps its separator.
        if (text.size() > 3 && FILE_IsSeparator(text.back())) {
            text.pop_back();
        }
        return text;
    }
#endif
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(directory, error);
    if (error) {
        return directory;
    }
    std::string text = path.lexically_normal().string();
    // The size test preserves "/", and the colon test preserves a drive root.
    if (text.size() > 1 && FILE_IsSeparator(text.back()) && text[text.size() - 2] != ':') {
        text.pop_back();  // "dir/." reads "dir/"
    }
    return text;
}
