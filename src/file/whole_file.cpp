/*
 * Splits a file that was read whole into lines: "a\r\n\nb" gives "a", an empty line and "b", and a
 * line end at the very end starts no further line.
 */
#include "file/whole_file.h"

bool FILE_ReadLines(const std::string& path, std::vector<std::string>& lines) {
    std::string bytes;
    if (FILE_ReadWhole(path, bytes, kNoSizeLimit) != 0) {
        return false;
    }
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        size_t length = end - start;
        if (length > 0 && bytes[start + length - 1] == '\r') {
            --length;
        }
        lines.emplace_back(bytes, start, length);
        start = end + 1;
    }
    return true;
}
