// The console on POSIX: the client's texts are Latin-1. A reader that takes
// UTF-8 gets them converted: the journal, when the stream is the one systemd
// connected to it (JOURNAL_STREAM names its device and inode; the journal
// shows other bytes as a "blob"), and a terminal under a UTF-8 locale. A file
// or a pipe gets the bytes unchanged, so that scripts reading them see what
// they always saw.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/console.h"

namespace {

// The first of LC_ALL, LC_CTYPE and LANG that is set, as the C library
// chooses the character set; true when it names UTF-8.
bool utf8Locale() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) {
        return false;
    }
    const char* dot = strchr(locale, '.');
    if (dot == nullptr) {
        return false;
    }
    std::string codeset(dot + 1, strcspn(dot + 1, "@"));
    for (char& c : codeset) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return codeset == "utf-8" || codeset == "utf8";
}

// Whether `info` is the stream JOURNAL_STREAM ("device:inode") names.
bool isJournal(const struct stat& info) {
    const char* stream = getenv("JOURNAL_STREAM");
    uintmax_t device = 0;
    uintmax_t inode = 0;
    return stream != nullptr &&
           sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) == 2 &&
           device == static_cast<uintmax_t>(info.st_dev) &&
           inode == static_cast<uintmax_t>(info.st_ino);
}

// The length of the UTF-8 sequence at `at` (2 to 4), or 0 when none begins
// there.
size_t utf8Sequence(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string LOG_ConsoleUtf8(std::string_view text) {
    std::string utf8;
    utf8.reserve(text.size() + text.size() / 8);
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
            ++at;
        } else if (const size_t length = utf8Sequence(text, at); length > 0) {
            utf8.append(text.substr(at, length));
            at += length;
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            ++at;
        }
    }
    return utf8;
}

bool LOG_ConsoleWantsUtf8(FILE* stream) {
    const int fd = fileno(stream);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        return false;
    }
    return isJournal(info) || (isatty(fd) != 0 && utf8Locale());
}

void LOG_ConsoleWrite(FILE* stream, std::string_view text) {
    if (LOG_ConsoleWantsUtf8(stream)) {
        const std::string utf8 = LOG_ConsoleUtf8(text);
        fwrite(utf8.data(), 1, utf8.size(), stream);
    } else {
        fwrite(text.data(), 1, text.size(), stream);
    }
}
