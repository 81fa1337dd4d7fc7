/*
 * Turns arbitrary text into a quoted JSON string made only of printable ASCII. The conversion goes
 * byte by byte; where the report's texts are UTF-8, a byte from 0x80 up is first offered to the
 * sequence decoder, and if that refuses it the byte is escaped alone as Latin-1. Malformed UTF-8
 * therefore never fails the conversion.
 */
#include "driver/json.h"

#include <cstdint>
#include <cstdio>

#include "driver/status_output.h"

namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0 when the
// bytes there are not one.
size_t utf8Sequence(const std::string& text, size_t at, uint32_t& codePoint) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // A lead of 0xf5 or more falls through to 3 here, so the next test has to refuse it.
    size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || lead >= 0xf5 || at + length > text.size()) {
        return 0;
    }
    codePoint = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3f);
    }
    // Smallest code point for each length: e0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < least[length] || codePoint > 0x10ffff ||
        (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string Quelmarin_JsonString(const std::string& text) {
    std::string json = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        uint32_t codePoint = 0;
        size_t length = 0;
        if (kStatusTextIsUtf8 && c >= 0x80 && (length = utf8Sequence(text, at, codePoint)) > 0) {
            char escape[16];
            if (codePoint >= 0x10000) {
                const uint32_t value = codePoint - 0x10000;
                snprintf(escape, sizeof escape, "\\u%04x\\u%04x", 0xd800 + (value >> 10),
                         0xdc00 + (value & 0x3ff));
            } else {
                snprintf(escape, sizeof escape, "\\u%04x", codePoint);
            }
            json += escape;
            // The loop's own increment steps over the last byte.
            at += length - 1;
            continue;
        }
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}
