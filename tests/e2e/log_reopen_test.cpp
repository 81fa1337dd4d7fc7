// Log rotation with the real client: the log file is renamed while the
// client waits in the directory watch, SIGHUP (on Windows the next pass
// itself) makes it open a new file of the old name, and every later line goes
// there.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReadConsole  // the harness's, not the console API's
#endif

namespace {

using namespace e2e;

[[maybe_unused]] int Count(const std::string& path, const std::string& text) {
    if (!Exists(path)) {
        return 0;
    }
    std::string content = ReadFile(path);
    int count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
        ++count;
    }
    return count;
}

[[maybe_unused]] bool Contains(const std::string& path, const std::string& text) {
    return Count(path, text) > 0;
}

// The client on one terminal, waiting up to a minute for a change, its log
// and working directory in a temporary directory.
class LogReopen : public ::testing::Test {
  protected:
    std::unique_ptr<Process> Start(const std::string& gateway) {
        const std::string loopback = "127.0.0.1:" + std::to_string(UnusedPort());
        return std::make_unique<Process>(
            std::vector<std::string>{ClientBin(),  "-n", "CLI1",  "-r", in,       "-o", out, "-t",
                                     "CAJA1",      "-g", gateway, "-i", loopback, "-C", "1", "-R",
                                     "5",          "-p", "-1",    "-T", "60000",  "-w", "2", "-l",
                                     log + ",0,80"},
            work, dir.sub("client.out"));
    }

    TempDir dir;
    const std::string in = dir.sub("in", true);
    const std::string out = dir.sub("out", true);
    const std::string work = dir.sub("work", true);
    const std::string log = dir.sub("quelmarin.log");
};

TEST_F(LogReopen, SighupAfterRenameWritesToANewFileOfTheOldName) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGHUP; the client notices the rename by itself there";
#else
    std::unique_ptr<Process> client = Start("127.0.0.1:" + std::to_string(UnusedPort()));
    // The handlers are in place once the loop has begun; the first wait
    // follows the first (empty) scan.
    ASSERT_TRUE(WaitFor([&] { return Contains(log, "Quelmarin_Process Entry"); }));

    for (int rotation = 1; rotation <= 2; ++rotation) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        const std::string rotated = log + "." + std::to_string(rotation);
        if (rotation == 1) {
            ASSERT_TRUE(WaitFor([&] { return Contains(log, "FILE_DirWaitFirst Exit"); }));
        }
        // Time to get back into the wait, which the signal must then end.
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
        client->Signal(SIGHUP);
        // Nothing changes in the input directory: the signal alone must end
        // the wait (-T is a minute) for the file to come back.
        ASSERT_TRUE(WaitFor([&] { return Contains(log, "archivo de log reabierto"); }, 5s));
        // The rotated file holds the previous reopening's line, not this one's.
        EXPECT_EQ(Count(rotated, "archivo de log reabierto"), rotation - 1);
        EXPECT_EQ(Count(log, "archivo de log reabierto"), 1);
        ASSERT_TRUE(client->Running());
        if (rotation == 1) {
            EXPECT_TRUE(Contains(rotated, "Inicializado con parametros"));
        }
    }

    DropFile(in + "/QUELMARINSTOP.tmp", "");
    EXPECT_EQ(client->Wait(10s), 0);
    EXPECT_TRUE(Contains(log, "encontro archivo de stop"));
    EXPECT_FALSE(Contains(log + ".1", "encontro archivo de stop"));
    EXPECT_FALSE(Contains(log + ".2", "encontro archivo de stop"));
#endif
}

// On Windows the log file can be renamed while the client holds it, and the
// next pass (here: the one a new request starts) opens a new file of the old
// name, which carries every later line.
TEST_F(LogReopen, RenamedLogIsReopenedAtTheNextPassOnWindows) {
#ifndef _WIN32
    GTEST_SKIP() << "on POSIX SIGHUP asks for the reopening";
#else
    Gateway gateway(dir);
    std::unique_ptr<Process> client = Start(gateway.address());
    ASSERT_TRUE(WaitFor([&] { return Contains(log, "FILE_DirWaitFirst Exit"); }));

    for (int rotation = 1; rotation <= 2; ++rotation) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        const std::string rotated = log + "." + std::to_string(rotation);
        const std::string name = rotation == 1 ? "r1.xml" : "r2.xml";
        ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0)
            << "the log is not shared for renaming";
        DropFile(in + "/" + name,
                 ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request.xml"));
        ASSERT_TRUE(WaitFor([&] { return Exists(out + "/" + name); }));
        ASSERT_TRUE(WaitFor([&] { return Contains(log, "Recibio del Gateway"); }));
        EXPECT_EQ(Count(log, "archivo de log reabierto"), 1);
        EXPECT_EQ(Count(rotated, "archivo de log reabierto"), rotation - 1);
        EXPECT_EQ(Count(log, "Recibio del Gateway"), 1);
        EXPECT_EQ(Count(rotated, "Recibio del Gateway"), rotation - 1);
        ASSERT_TRUE(client->Running());
    }
    DropFile(in + "/QUELMARINSTOP.tmp", "");
    EXPECT_EQ(client->Wait(10s), 0);
    EXPECT_TRUE(Contains(log, "encontro archivo de stop"));
    EXPECT_TRUE(Contains(log + ".1", "Inicializado con parametros"));
#endif
}

// A deleted log is a rotation too: the next pass opens a new file under the
// name, whether the file is gone at once or stays "delete pending" while a
// reader still holds it.
TEST_F(LogReopen, DeletedLogIsReopenedAtTheNextPassOnWindows) {
#ifndef _WIN32
    GTEST_SKIP() << "on POSIX SIGHUP asks for the reopening";
#else
    {
        // Wine keeps a deleted file's name, openable, until its last handle
        // closes: nothing there tells a deleted log from a kept one.
        const std::string probe = dir.sub("probe");
        WriteFile(probe, "");
        HANDLE held =
            CreateFileA(probe.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        DeleteFileA(probe.c_str());
        const bool nameKept = GetFileAttributesA(probe.c_str()) != INVALID_FILE_ATTRIBUTES;
        CloseHandle(held);
        if (nameKept) {
            GTEST_SKIP()
                << "this system keeps a deleted file's name open to all until it is closed";
        }
    }
    Gateway gateway(dir);
    std::unique_ptr<Process> client = Start(gateway.address());
    ASSERT_TRUE(WaitFor([&] { return Contains(log, "FILE_DirWaitFirst Exit"); }));
    ASSERT_EQ(std::remove(log.c_str()), 0) << "the log is not shared for deleting";
    DropFile(in + "/r1.xml", ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request.xml"));
    ASSERT_TRUE(WaitFor([&] { return Exists(out + "/r1.xml"); }));
    ASSERT_TRUE(WaitFor([&] { return Contains(log, "Recibio del Gateway"); }));
    EXPECT_EQ(Count(log, "archivo de log reabierto"), 1);
    DropFile(in + "/QUELMARINSTOP.tmp", "");
    EXPECT_EQ(client->Wait(10s), 0);
    EXPECT_TRUE(Contains(log, "encontro archivo de stop"));
#endif
}

}  // namespace
