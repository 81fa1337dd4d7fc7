// Disk faults under the real client: an output directory that cannot be
// written, a backup directory that is missing, a working directory that
// cannot be written and a full disk. Each is logged, the client goes on with
// the next request, and no request vanishes without trace: it has a response
// file, or its backup copy and a log line naming it remain.
//
// The tests run as root, for whom permission bits do not count. "Cannot be
// written" is made so that it holds for root too: a path below a regular
// file, a working directory removed while the client stands in it, and a
// small memory file system filled up (skipped where mounting is not allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "e2e/reliability.h"

namespace e2e {
namespace {

class DiskFault : public ::testing::Test {
  protected:
    void SetUp() override {
        options.gateway = gateway.address();
        options.connectivity = internet.address();
    }

    std::unique_ptr<Process> Start() {
        return std::make_unique<Process>(ClientArgs(dirs, options, log()), dirs.work,
                                         dir.sub("client.out"));
    }
    std::string log() const { return dir.sub("client.log"); }
    std::string Log() const { return ReadFile(log()); }

    // The request was taken from the input and its backup copy holds it.
    bool BackedUp(const std::string& name, int reference) const {
        return !Exists(dirs.in + "/" + name) &&
               ReadFile(dirs.backup + "/" + name) == RequestDocument(reference);
    }

    TempDir dir;
    ClientDirs dirs{dir};
    LoopbackListener internet;
    Gateway gateway{dir, "approve"};
    ClientOptions options;
};

TEST_F(DiskFault, UnwritableOutputDirectoryIsLoggedAndTheClientGoesOn) {
    WriteFile(dir.sub("plain"), "a regular file, not a directory");
    dirs.out = dir.sub("plain/out");
    auto client = Start();
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    ASSERT_TRUE(WaitFor([&] { return RequestFiles(dirs.in).empty(); }));
    // Both went to the gateway; each failed save names its response file.
    ASSERT_TRUE(WaitFor([&] { return gateway.Packets().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("no se pudo grabar [" + dirs.out + "/b.xml]") != std::string::npos;
    })) << Log();
    EXPECT_NE(Log().find("no se pudo grabar [" + dirs.out + "/a.xml]"), std::string::npos);
    EXPECT_NE(Log().find("Quelmarin_Process WriteFileOutput"), std::string::npos);
    EXPECT_TRUE(BackedUp("a.xml", 1));
    EXPECT_TRUE(BackedUp("b.xml", 2));
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

TEST_F(DiskFault, MissingBackupDirectoryIsLoggedAndTheRequestAnswered) {
    dirs.backup = dir.sub("missing");
    auto client = Start();
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml"); })) << Log();
    Response response = ReadResponse(dirs.out + "/a.xml");
    EXPECT_TRUE(response.parsed);
    EXPECT_EQ(response.answer.substr(0, 2), "GW");
    EXPECT_NE(Log().find("copia de respaldo de [" + dirs.in + "/a.xml]"), std::string::npos)
        << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

// The queue and the numbering live in the working directory. With the
// gateway down no number can be saved there, and each request is answered
// with a rejection that carries none.
TEST_F(DiskFault, UnwritableWorkingDirectoryStillAnswersEveryRequest) {
    options.gateway = "127.0.0.1:" + std::to_string(UnusedPort());
    auto client = Start();
    // Logged once the client holds its directories.
    ASSERT_TRUE(
        WaitFor([&] { return Log().find("Inicializado con parametros") != std::string::npos; }));
    // Files can no longer be created in a removed directory, whoever asks.
    // The client's lock file goes first (it keeps its lock on the open file).
    ASSERT_EQ(unlink((dirs.work + "/quelmarin.lock").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rmdir(dirs.work.c_str()), 0) << strerror(errno);
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    for (const char* name : {"a.xml", "b.xml"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/" + name); })) << Log();
        Response response = ReadResponse(dirs.out + "/" + name);
        EXPECT_TRUE(response.parsed);
        EXPECT_EQ(response.answer, "");
        EXPECT_EQ(response.code, "01");
    }
    EXPECT_NE(Log().find("grabando archivo nroaut.txt"), std::string::npos);
    EXPECT_NE(Log().find("receta [b.xml] respondida sin numero de autorizacion"),
              std::string::npos);
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

// A small memory file system for the output directory, unmounted at the end.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string& path) : path_(path) {
        mkdir(path.c_str(), 0755);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0;
        error_ = errno;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(DiskFault, FullDiskIsLoggedAndTheNextResponseWrittenOnceThereIsRoom) {
    SmallFileSystem disk(dirs.out);
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(disk.error());
    }
    // Fill it up to the last byte.
    const std::string filler = dirs.out + "/filler";
    {
        FILE* out = fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::string block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), out) == block.size() && fflush(out) == 0) {
        }
        fclose(out);
    }
    auto client = Start();
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("no se pudo grabar [" + dirs.out + "/a.xml]") != std::string::npos;
    })) << Log();
    EXPECT_FALSE(Exists(dirs.out + "/a.xml"));
    EXPECT_TRUE(BackedUp("a.xml", 1));

    ASSERT_EQ(unlink(filler.c_str()), 0);
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/b.xml"); })) << Log();
    EXPECT_TRUE(ReadResponse(dirs.out + "/b.xml").parsed);
    // A failed save leaves no temporary file behind.
    EXPECT_EQ(ListDir(dirs.out), std::vector<std::string>{"b.xml"});
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

}  // namespace
}  // namespace e2e
