// Request files as other programs leave them: written in place a piece at a
// time, held open by another program, or impossible to delete. The client
// answers each request once, copies what it sent, and never takes such a
// file for a rejected one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// The harness's ReadConsole, not the console function of that name.
#undef ReadConsole
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/harness.h"
#include "file/file.h"
#include "xml/request_reader.h"

namespace e2e {
namespace {

// The Tran the gateway gets for the request `bytes`, sent to gateway 0.
std::string SentTran(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir.sub("expected.xml");
    WriteFile(path, bytes);
    RequestState state;
    EXPECT_EQ(Quelmarin_ReadFileInput(state, path.c_str()), 0);
    EXPECT_NE(Quelmarin_MoveTransactionTypeLast(state.Tran, sizeof state.Tran), -1);
    return std::string(state.Tran) + "G00=0|";
}

// A pharmacy application that creates its request in the input directory and
// writes it there in three pieces.
void WriteInPlace(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Three pieces whatever the length: a fourth of a byte or two (the last
    // line end) would leave a whole document before it, taken as it is.
    const size_t piece = (content.size() + 2) / 3;
    for (size_t at = 0; at < content.size(); at += piece) {
        std::this_thread::sleep_for(150ms);
        fwrite(content.data() + at, 1, std::min(piece, content.size() - at), file);
        fflush(file);
    }
    fclose(file);
}

// Whatever -w reports, a request written in place is answered within
// seconds, and its backup copy holds exactly the request that was sent: no
// copy of a partial file, no second copy.
TEST_F(ClientExchange, RequestWrittenInPlaceIsCopiedAndSentWhole) {
    Gateway gateway(dir, "approve");
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (const char* mode : {"0", "1", "2", "3"}) {
        SCOPED_TRACE(std::string("-w ") + mode);
        const std::string name = std::string("en-su-lugar-") + mode + ".xml";
        // Each request differs, so that each copy can be told from the others.
        const std::string content = Replace(SampleRequest(), "<IdMsj>000123</IdMsj>",
                                            std::string("<IdMsj>00012") + mode + "</IdMsj>");
        Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"-w", mode, "-T", "60000"}));
        ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
        std::this_thread::sleep_for(200ms);  // into its first wait
        WriteInPlace(in + "/" + name, content);
        const auto written = Clock::now();
        ASSERT_TRUE(WaitForResponse(name)) << Log();
        EXPECT_LT(Clock::now() - written, 6s);
        StopClient();
        names.push_back(name);
        contents.push_back(content);
    }
    std::vector<std::string> copies = ListDir(backup);
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copies, expected);
    auto packets = Requests(gateway);
    ASSERT_EQ(packets.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(ReadFile(backup + "/" + names[i]), contents[i]);
        EXPECT_EQ(packets[i].tran, SentTran(dir, ReadFile(backup + "/" + names[i])));
    }
}

// Makes `path` impossible to delete: immutable for root (who may delete
// anything else), its directory read-only for anyone else; on Windows, the
// file read-only. Undone on destruction, so that the test directory can be
// removed.
class Undeletable {
  public:
    explicit Undeletable(const std::string& path) : path_(path) {
#ifdef _WIN32
        readOnly_ = SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
#else
        if (geteuid() == 0) {
            immutable_ = setFlag(FS_IMMUTABLE_FL, true);
        } else {
            directory_ = std::filesystem::path(path).parent_path().string();
            readOnly_ = chmod(directory_.c_str(), 0555) == 0;
        }
#endif
    }
    ~Undeletable() {
        Undo();
    }
    bool Made() const {
        return immutable_ || readOnly_;
    }
    void Undo() {
#ifdef _WIN32
        if (readOnly_) {
            SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_ARCHIVE);
            readOnly_ = false;
        }
#else
        if (immutable_) {
            setFlag(FS_IMMUTABLE_FL, false);
            immutable_ = false;
        }
        if (readOnly_) {
            chmod(directory_.c_str(), 0755);
            readOnly_ = false;
        }
#endif
    }

  private:
#ifndef _WIN32
    bool setFlag(int flag, bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | flag) : (flags & ~flag);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
#endif

    std::string path_;
    std::string directory_;
    bool immutable_ = false;
    bool readOnly_ = false;
};

// An answered request file that cannot be deleted is answered once, left
// where it is, and never taken for a rejected file; the working directory's
// list keeps it so across a restart, until the file changes.
TEST_F(ClientExchange, AnsweredFileThatCannotBeDeletedIsAnsweredOnce) {
    Gateway gateway(dir, "approve");
    const std::string path = in + "/fija.xml";
    const std::string logged = FILE_JoinPath({in, "fija.xml"});  // as the client names it
    const std::string list = dir.sub("quelmarin.respondidas");
    WriteFile(path, SampleRequest());
    Undeletable undeletable(path);
    if (!undeletable.Made()) {
        GTEST_SKIP() << "this file system keeps no file from being deleted";
    }
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"--set-aside-after", "1"}));
    ASSERT_TRUE(WaitForResponse("fija.xml")) << Log();
    // Long enough for many passes, the set-aside delay and the back-off.
    std::this_thread::sleep_for(2500ms);
    undeletable.Undo();
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 1u);
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(in + "/quelmarin-rechazados/fija.xml"));
    EXPECT_EQ(Count(Log(), "\tWARNING\tQuelmarin_Process archivo [" + logged +
                               "] no se pudo borrar; se responde una sola vez"),
              1u)
        << Log();
    EXPECT_EQ(ListDir(backup), std::vector<std::string>{"fija.xml"});
    ASSERT_EQ(ReadFile(list).rfind("fija.xml\t", 0), 0u) << ReadFile(list);

    // Started again (the file could be deleted now, but it was answered):
    // left alone and named once more, while a request behind it in name
    // order, which a fresh look at fija.xml would precede, is answered.
    std::filesystem::remove(out + "/fija.xml");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"--set-aside-after", "1"}));
    ASSERT_TRUE(WaitForLog("WARNING\tQuelmarin_Main archivo [" + logged +
                           "] ya respondido y no se pudo borrar: se deja sin enviar; borrelo a "
                           "mano"))
        << Log();
    WriteFile(in + "/z-otra.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("z-otra.xml")) << Log();
    EXPECT_EQ(Requests(gateway).size(), 2u);
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(out + "/fija.xml"));

    // A new request under the same name is processed, and the list lets go.
    const std::string changed =
        Replace(SampleRequest(), "<IdMsj>000123</IdMsj>", "<IdMsj>000124</IdMsj>");
    WriteFile(path, changed);
    ASSERT_TRUE(WaitForResponse("fija.xml")) << Log();
    StopClient();
    const auto requests = Requests(gateway);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].tran, SentTran(dir, changed));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(list));
}

// A file another program holds for a few seconds is tried again until it can
// be read, and answered then; it does not hold back the file behind it and is
// never set aside for that. Linux: a file its reader may not open (the client
// runs as an ordinary user when the test runs as root). Windows: a file held
// open without sharing.
TEST_F(ClientExchange, FileHeldForAWhileIsAnsweredOnceReleased) {
    Gateway gateway(dir, "approve");
    const std::string held = in + "/a-retenida.xml";
    WriteFile(held, SampleRequest());
    WriteFile(in + "/b-libre.xml", SampleRequest());
    std::vector<std::string> args =
        Args(gateway.address(), DeadAddress(), DeadAddress(), {"--set-aside-after", "1"});
#ifdef _WIN32
    Process holder({QUELMARIN_HOLD_FILE_BIN, held, "3"}, "", dir.sub("hold.out"));
    ASSERT_TRUE(WaitFor([&] { return ReadConsole(dir.sub("hold.out")) == "held\n"; }));
    const auto released = Clock::now() + 3s;
#else
    if (geteuid() == 0) {
        // Root reads any file: the client runs as nobody, in directories it may use.
        for (const std::string& path : {dir.path(), in, out, backup}) {
            chmod(path.c_str(), 0777);
        }
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    chmod(held.c_str(), 0);
#endif
    client = std::make_unique<Process>(args, dir.path(), dir.sub("client.out"));
    ASSERT_TRUE(WaitForResponse("b-libre.xml")) << Log();
    const std::string logged = FILE_JoinPath({in, "a-retenida.xml"});  // as the client names it
#ifdef _WIN32
    // Worded as what it is, a file in use: its rights are fine.
    const std::string why = "en uso por otro programa";
#else
    const std::string why = "Permission denied";
#endif
    ASSERT_TRUE(WaitForLog("Quelmarin_Process no se puede leer [" + logged +
                           "] por ahora, se intentara de nuevo: " + why))
        << Log();
#ifdef _WIN32
    EXPECT_EQ(holder.Wait(10s), 0);
    ASSERT_TRUE(WaitForResponse("a-retenida.xml")) << Log();
    EXPECT_LT(Clock::now() - released, 5s);
#else
    std::this_thread::sleep_for(2500ms);  // past --set-aside-after
    chmod(held.c_str(), 0644);
    const auto released = Clock::now();
    ASSERT_TRUE(WaitForResponse("a-retenida.xml")) << Log();
    EXPECT_LT(Clock::now() - released, 4s);
#endif
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 2u);
    EXPECT_FALSE(Exists(held));
    EXPECT_FALSE(Exists(in + "/quelmarin-rechazados"));
    EXPECT_EQ(Count(Log(), "Quelmarin_Process no se puede leer ["), 1u) << Log();
#ifdef _WIN32
    EXPECT_EQ(Count(Log(), "Permission denied"), 0u) << Log();
#endif
    EXPECT_EQ(Count(Log(), "\tWARNING\tQuelmarin_Process archivo [" + logged +
                               "] sigue sin poder leerse despues de 1 segundos"),
              1u)
        << Log();
}

#ifdef _WIN32
// A name the ANSI code page cannot carry is not skipped in silence: the file
// is set aside with a log line naming it (in UTF-8), and the files behind it
// are answered.
TEST_F(ClientExchange, NameOutsideTheCodePageIsSetAsideWithALogLine) {
    Gateway gateway(dir, "approve");
    const std::string request = SampleRequest();
    const std::wstring wideIn(in.begin(), in.end());  // the test's paths are plain ASCII
    HANDLE file = CreateFileW((wideIn + L"\\r2_\u0416.xml").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(file, request.data(), static_cast<DWORD>(request.size()), &written, nullptr);
    CloseHandle(file);
    e2e::WriteFile(in + "/b.xml", request);
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForResponse("b.xml")) << Log();
    ASSERT_TRUE(WaitFor([&] {
        return Log().find(
                   "\tWARNING\tQuelmarin_Process nombre de archivo [r2_\xd0\x96.xml] fuera "
                   "de la pagina de codigos, apartado en [") != std::string::npos;
    })) << Log();
    StopClient();
    EXPECT_NE(GetFileAttributesW((wideIn + L"\\quelmarin-rechazados\\r2_\u0416.xml").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Requests(gateway).size(), 1u);
}
#endif

}  // namespace
}  // namespace e2e
