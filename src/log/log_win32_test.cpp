// A kept log file another program holds open without sharing it (a viewer)
// stops the log's rotation on Windows: no line is lost, and the one WARNING
// names the file as in use, not as a permission.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "log/log.h"
#include "scratch_dir.h"

namespace {

TEST(LogWin32, AHeldKeptFileStopsTheRotationAndIsNamedInUse) {
    // keep 1: the full log would replace the held file; keep 2: the held
    // file itself would move up.
    for (const int keep : {1, 2}) {
        SCOPED_TRACE(keep);
        ScratchDir dir;
        const std::string log = dir / "client.log";
        const std::string held = log + ".1";
        WriteTextFile(held, "kept\n");
        HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        LOG_Open(0, 80, (log + ",0,80").c_str());
        LOG_SetSizeLimit(150, keep);
        for (int i = 0; i < 10; ++i) {
            LOG_Write(57, "line %d", i);
        }
        LOG_Close();
        CloseHandle(holder);

        const std::string text = ReadTextFile(log);
        for (int i = 0; i < 10; ++i) {
            EXPECT_NE(text.find("\tINFO\tline " + std::to_string(i) + "\n"), std::string::npos)
                << text;
        }
        const size_t warning = text.find("\tWARNING\tQuelmarin_Log no se pudo rotar [");
        ASSERT_NE(warning, std::string::npos) << text;
        EXPECT_EQ(text.find("\tWARNING\t", warning + 1), std::string::npos) << text;
        const std::string line = text.substr(warning, text.find('\n', warning) - warning);
        EXPECT_NE(line.find("]: en uso por otro programa; se sigue escribiendo en ["),
                  std::string::npos)
            << line;
        EXPECT_EQ(ReadTextFile(held), "kept\n");
    }
}

}  // namespace
