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
    std::unique_ptr<Process> Start(const std::string& gateway,
                                   const std::vector<std::string>& extra = {}) {
        const std::string loopback = "127.0.0.1:" + std::to_string(UnusedPort());
        std::vector<std::string> args{ClientBin(),  "-n", "CLI1",  "-r", in,       "-o", out, "-t",
                                      "CAJA1",      "-g", gateway, "-i", loopback, "-C", "1", "-R",
                                      "5",          "-p", "-1",    "-T", "60000",  "-w", "2", "-l",
                                      log + ",0,80"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(args, work, dir.sub("client.out"));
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
        // The pass after the rename opens a new file under the name. The
        // request's lines are there, or in the renamed file when the rename
        // came while a pass that had looked already went on to take it.
        ASSERT_TRUE(WaitFor([&] { return Contains(log, "archivo de log reabierto"); }));
        EXPECT_EQ(Count(log, "archivo de log reabierto"), 1);
        EXPECT_EQ(Count(rotated, "archivo de log reabierto"), rotation - 1);
        int answers = Count(log, "Recibio del Gateway");
        for (int kept = 1; kept <= rotation; ++kept) {
            answers += Count(log + "." + std::to_string(kept), "Recibio del Gateway");
        }
        EXPECT_EQ(answers, rotation);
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

// With --log-max-size the client rotates its own log: every file stays
// under the cap and ends with a whole line, the kept files are numbered up
// to --log-keep and the oldest goes. With room to keep them all, every line
// of the run is there: "Inicializado" in the oldest, each answer once, the
// stop in the newest.
TEST_F(LogReopen, SizeCapRotatesTheLogKeepingTheNewestFiles) {
    constexpr size_t kCap = 3000;
    const std::string request =
        ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request.xml");
    Gateway gateway(dir);
    // "<log>.<number>", the log itself for 0.
    const auto Numbered = [&](int number) {
        std::string path = log;
        if (number > 0) {
            path.append(".").append(std::to_string(number));
        }
        return path;
    };
    struct Run {
        int keep;
        bool allKept;
    };
    for (const Run run : {Run{50, true}, Run{2, false}}) {
        SCOPED_TRACE(run.keep);
        std::unique_ptr<Process> client =
            Start(gateway.address(),
                  {"--log-max-size", std::to_string(kCap), "--log-keep", std::to_string(run.keep)});
        constexpr int kRequests = 6;
        for (int i = 1; i <= kRequests; ++i) {
            std::string name = "r";
            name.append(std::to_string(i)).append(".xml");
            DropFile(in + "/" + name, request);
            ASSERT_TRUE(WaitFor([&] { return Exists(out + "/" + name); })) << name;
        }
        DropFile(in + "/QUELMARINSTOP.tmp", "");
        ASSERT_EQ(client->Wait(10s), 0);

        int oldest = 0;
        while (Exists(Numbered(oldest + 1))) {
            ++oldest;
        }
        if (run.allKept) {
            ASSERT_GE(oldest, 2) << "the run's log fits in fewer files than expected";
        } else {
            ASSERT_EQ(oldest, run.keep);
        }
        EXPECT_FALSE(Exists(Numbered(run.keep + 1)));
        int answers = 0;
        bool stopLogged = false;
        for (int number = oldest; number >= 0; --number) {
            const std::string path = Numbered(number);
            SCOPED_TRACE(path);
            const std::string text = ReadFile(path);
            EXPECT_LE(text.size(), kCap);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            // Every line begins with its time stamp: none is a piece of one.
            for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
                ASSERT_TRUE(text.compare(at, 2, "20") == 0 && text[at + 4] == '/')
                    << text.substr(at, 60);
            }
            answers += Count(path, "Quelmarin_Process respuesta grabada en [");
            stopLogged = stopLogged || Contains(path, "encontro archivo de stop");
        }
        // The lines of the shutdown may push the stop line out of the newest file.
        EXPECT_TRUE(stopLogged);
        if (run.allKept) {
            EXPECT_TRUE(Contains(Numbered(oldest), "Inicializado con parametros"));
            EXPECT_EQ(answers, kRequests);
        } else {
            EXPECT_LT(answers, kRequests);  // the oldest files went
            for (int number = 0; number <= oldest; ++number) {
                const std::string path = Numbered(number);
                EXPECT_FALSE(Contains(path, "Inicializado con parametros")) << path;
            }
        }
        for (int number = 0; number <= oldest; ++number) {
            std::remove((Numbered(number)).c_str());
        }
        for (int i = 1; i <= kRequests; ++i) {
            std::string name = out + "/r";
            std::remove(name.append(std::to_string(i)).append(".xml").c_str());
        }
    }

    // Nonsense sizes stop the start, as any bad option does.
    for (const char* size : {"0", "-1", "18446744073709551616"}) {
        Process refused(
            {ClientBin(), "-n", "CLI1", "-r", in, "-o", out, "-l", log, "--log-max-size", size},
            work, dir.sub("refused.out"));
        EXPECT_EQ(refused.Wait(20s), 255) << size;
        EXPECT_NE(ReadConsole(dir.sub("refused.out")).find("option --log-max-size"),
                  std::string::npos)
            << ReadConsole(dir.sub("refused.out"));
    }
}

}  // namespace
