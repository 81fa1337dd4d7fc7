// Standard output or error sent to a file or a pipe gets the client's bytes
// exactly as they are, on every system: scripts and the service's logs rely
// on them. (A Windows console is the one case converted; see
// console_win32_test.cpp.)
#include "log/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string WrittenThrough(void (*write)(FILE*)) {
    FILE* file = tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "tmpfile";
        return {};
    }
    write(file);
    fflush(file);
    rewind(file);
    std::string bytes;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, got);
    }
    fclose(file);
    return bytes;
}

TEST(Console, ARedirectedStreamGetsTheBytesUnchanged) {
    EXPECT_EQ(WrittenThrough([](FILE* f) {
                  LOG_ConsoleWrite(f,
                                   "recibio se\xf1"
                                   "al, N\xfamero\n");
              }),
              "recibio se\xf1"
              "al, N\xfamero\n");
    EXPECT_EQ(WrittenThrough([](FILE* f) {
                  LOG_ConsolePrintf(f, "[%s] %d %s\n",
                                    "Pe\xf1"
                                    "a",
                                    255, "\xe1\xe9");
              }),
              "[Pe\xf1"
              "a] 255 \xe1\xe9\n");
    // Longer than the formatting's first buffer: whole, nothing cut.
    const std::string usage(5000, 'u');
    EXPECT_EQ(WrittenThrough(
                  [](FILE* f) { LOG_ConsolePrintf(f, "%s\xf1|", std::string(5000, 'u').c_str()); }),
              usage + "\xf1|");
}

}  // namespace
