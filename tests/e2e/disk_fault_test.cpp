// Disk faults under the real client: an output directory that cannot be
// written (for good, or for a few seconds), a backup directory that is
// missing, a working directory that cannot be written and a full disk. Each
// is logged, the client goes on with the next request, and no request
// vanishes without trace: a response the output directory cannot take is
// kept in the working directory and delivered once it can, without sending
// anything about the request again.
//
// The tests run as root, for whom permission bits do not count. "Cannot be
// written" is made so that it holds for root too: a path below a regular
// file, a working directory removed while the client stands in it, and a
// small memory file system filled up (skipped where mounting is not allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // Started, and holding its directories (null when it never got there).
    std::unique_ptr<Process> StartAndWait() {
        auto client = Start();
        if (!WaitFor(
                [&] { return Log().find("Inicializado con parametros") != std::string::npos; })) {
            return nullptr;
        }
        return client;
    }
    std::string log() const { return dir.sub("client.log"); }
    std::string Log() const { return ReadFile(log()); }

    std::vector<std::string> Pending() const {
        return ListDir(dirs.work + "/quelmarin-pendientes");
    }
    std::string PendingPath(const std::string& fileName) const {
        return dirs.work + "/quelmarin-pendientes/" + fileName;
    }
    // The client names its pending files from its working directory, ".".
    bool Kept(const std::string& fileName) const {
        return Log().find("guardada en pendientes [./quelmarin-pendientes/" + fileName + "]") !=
               std::string::npos;
    }
    // Where the log tells of a delivery; npos when it does not (yet: the line
    // follows the file).
    size_t Delivered(const std::string& fileName, const std::string& name) const {
        return Log().find("\tQuelmarin_Process respuesta pendiente [./quelmarin-pendientes/" +
                          fileName + "] entregada en [" + dirs.out + "/" + name + "]\n");
    }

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

TEST_F(DiskFault, UnwritableOutputDirectoryKeepsTheResponsesAndTheClientGoesOn) {
    WriteFile(dir.sub("plain"), "a regular file, not a directory");
    dirs.out = dir.sub("plain/out");
    auto client = Start();
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    ASSERT_TRUE(WaitFor([&] { return RequestFiles(dirs.in).empty(); }));
    // Both went to the gateway; each response is kept, the reason logged.
    ASSERT_TRUE(WaitFor([&] { return gateway.Packets().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return Kept("0000000002-b.xml"); })) << Log();
    EXPECT_TRUE(Kept("0000000001-a.xml"));
    EXPECT_NE(Log().find("no se pudo grabar [" + dirs.out + "/a.xml]"), std::string::npos);
    EXPECT_EQ(Log().find("Quelmarin_Process WriteFileOutput"), std::string::npos);
    EXPECT_EQ(Pending(), (std::vector<std::string>{"0000000001-a.xml", "0000000002-b.xml"}));
    EXPECT_TRUE(ReadResponse(PendingPath("0000000001-a.xml")).parsed);
    EXPECT_TRUE(BackedUp("a.xml", 1));
    EXPECT_TRUE(BackedUp("b.xml", 2));
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

// The output directory replaced by a regular file for a while, which stops
// root as well; Restore() (or the end of the test) puts it back.
class OutputOutage {
  public:
    explicit OutputOutage(const std::string& out) : out_(out), away_(out + ".away") {
        EXPECT_EQ(rename(out_.c_str(), away_.c_str()), 0) << strerror(errno);
        WriteFile(out_, "not a directory");
    }
    ~OutputOutage() { Restore(); }
    void Restore() {
        if (!restored_) {
            restored_ = true;
            EXPECT_EQ(unlink(out_.c_str()), 0) << strerror(errno);
            EXPECT_EQ(rename(away_.c_str(), out_.c_str()), 0) << strerror(errno);
        }
    }

  private:
    std::string out_, away_;
    bool restored_ = false;
};

// The gateway approved; the response waits in the working directory until
// the output directory is back, and the request is not sent again. The loop
// wakes for it by itself: nothing changes in the input directory meanwhile,
// and the wait's own time-out is a minute.
TEST_F(DiskFault, GatewayResponseIsDeliveredOnceTheOutputDirectoryIsBack) {
    options.waitTimeout = 60000;
    auto client = Start();
    OutputOutage outage(dirs.out);
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    ASSERT_TRUE(WaitFor([&] { return Kept("0000000001-a.xml"); })) << Log();
    EXPECT_EQ(gateway.Packets().size(), 1u);
    // Kept counts as answered: no interrupted request to report later.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dirs.work + "/quelmarin.enproceso").empty(); }));
    outage.Restore();
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml"); }, 20s)) << Log();
    Response response = ReadResponse(dirs.out + "/a.xml");
    EXPECT_TRUE(response.parsed);
    EXPECT_EQ(response.reference, "1");
    EXPECT_EQ(response.answer.substr(0, 2), "GW");
    EXPECT_TRUE(WaitFor([&] {
        return Delivered("0000000001-a.xml", "a.xml") != std::string::npos;
    })) << Log();
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(ListDir(dirs.out), std::vector<std::string>{"a.xml"});
    EXPECT_EQ(StopClient(*client, dirs), 0);
    EXPECT_EQ(gateway.Packets().size(), 1u);
}

// Gateway down: the number is given once, the request queued once, and the
// automatic response that carries the number arrives later.
TEST_F(DiskFault, AutomaticResponseIsDeliveredLaterWithItsNumberUsedOnce) {
    options.gateway = "127.0.0.1:" + std::to_string(UnusedPort());
    auto client = Start();
    OutputOutage outage(dirs.out);
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    ASSERT_TRUE(WaitFor([&] { return Kept("0000000001-a.xml"); })) << Log();
    outage.Restore();
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml"); }, 20s)) << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);
    Response response = ReadResponse(dirs.out + "/a.xml");
    EXPECT_TRUE(IsAutomaticNumber(response.answer)) << response.answer;
    const std::string queue = ReadFile(dirs.work + "/trxautoresp.txt");
    EXPECT_EQ(std::count(queue.begin(), queue.end(), '\n'), 1) << queue;
    EXPECT_NE(queue.find("|G52=" + response.answer + "|\n"), std::string::npos) << queue;
    EXPECT_EQ(ReadFile(dirs.work + "/nroaut.txt"), "1\n");
    EXPECT_TRUE(Pending().empty());
}

// Killed with a response kept: the next start delivers it before anything
// else, and reports no interrupted request.
TEST_F(DiskFault, ResponseKeptBeforeAKillIsDeliveredAtTheNextStart) {
    {
        auto client = Start();
        OutputOutage outage(dirs.out);
        DropFile(dirs.in + "/a.xml", RequestDocument(1));
        ASSERT_TRUE(WaitFor([&] { return Kept("0000000001-a.xml"); })) << Log();
        client->Signal(SIGKILL);
        EXPECT_EQ(client->Wait(), -SIGKILL);
    }
    EXPECT_FALSE(Exists(dirs.out + "/a.xml"));
    auto client = Start();
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml"); })) << Log();
    EXPECT_TRUE(ReadResponse(dirs.out + "/a.xml").parsed);
    EXPECT_TRUE(WaitFor([&] {
        return Delivered("0000000001-a.xml", "a.xml") != std::string::npos;
    })) << Log();
    EXPECT_NE(Log().find("1 respuestas pendientes en [./quelmarin-pendientes]"), std::string::npos);
    EXPECT_EQ(Log().find("quedo interrumpida"), std::string::npos);
    EXPECT_EQ(StopClient(*client, dirs), 0);
    EXPECT_EQ(gateway.Packets().size(), 1u);
}

// Two answers for requests of the same name while the output is gone: the
// second waits behind the first, and reaches the pharmacy once it has taken
// the first, which it therefore never misses.
TEST_F(DiskFault, ResponsesOfTheSameNameAreDeliveredInTheOrderMade) {
    auto client = Start();
    OutputOutage outage(dirs.out);
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    ASSERT_TRUE(WaitFor([&] { return Kept("0000000001-a.xml"); })) << Log();
    DropFile(dirs.in + "/a.xml", RequestDocument(2));
    ASSERT_TRUE(WaitFor([&] { return Kept("0000000002-a.xml"); })) << Log();
    EXPECT_NE(Log().find("detras de una anterior del mismo nombre"), std::string::npos);
    outage.Restore();
    ASSERT_TRUE(
        WaitFor([&] { return Delivered("0000000001-a.xml", "a.xml") != std::string::npos; }, 20s))
        << Log();
    EXPECT_EQ(ReadResponse(dirs.out + "/a.xml").reference, "1");
    EXPECT_EQ(Delivered("0000000002-a.xml", "a.xml"), std::string::npos);
    ASSERT_EQ(unlink((dirs.out + "/a.xml").c_str()), 0);  // the pharmacy takes it
    ASSERT_TRUE(
        WaitFor([&] { return Delivered("0000000002-a.xml", "a.xml") != std::string::npos; }, 20s))
        << Log();
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(ReadResponse(dirs.out + "/a.xml").reference, "2");
    const size_t first = Delivered("0000000001-a.xml", "a.xml");
    const size_t second = Delivered("0000000002-a.xml", "a.xml");
    ASSERT_NE(first, std::string::npos) << Log();
    ASSERT_NE(second, std::string::npos) << Log();
    EXPECT_LT(first, second);
    EXPECT_EQ(StopClient(*client, dirs), 0);
    EXPECT_EQ(gateway.Packets().size(), 2u);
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

// Nothing can be recorded in a removed working directory: each request stays
// where the pharmacy put it (said once in the log), and is answered once the
// directory is back and the client started in it again.
TEST_F(DiskFault, UnwritableWorkingDirectoryLeavesTheRequestsInPlace) {
    options.gateway = "127.0.0.1:" + std::to_string(UnusedPort());
    auto client = Start();
    // Logged once the client holds its directories.
    ASSERT_TRUE(
        WaitFor([&] { return Log().find("Inicializado con parametros") != std::string::npos; }));
    // Files can no longer be created in a removed directory, whoever asks.
    // The client's lock files go first (it keeps its lock on the open file).
    for (const char* name : {"quelmarin.lock", "quelmarin.lease", "quelmarin.enproceso"}) {
        ASSERT_EQ(unlink((dirs.work + "/" + name).c_str()), 0) << name << strerror(errno);
    }
    ASSERT_EQ(rmdir(dirs.work.c_str()), 0) << strerror(errno);
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    const std::string refused = "Quelmarin_Process archivo [" + dirs.in +
                                "/a.xml] no tomado: no se pudo registrar en [quelmarin.enproceso]";
    ASSERT_TRUE(WaitFor([&] { return Log().find(refused) != std::string::npos; })) << Log();
    std::this_thread::sleep_for(2500ms);  // a retry or two
    for (const char* name : {"a.xml", "b.xml"}) {
        EXPECT_TRUE(Exists(dirs.in + "/" + name)) << name;
        EXPECT_FALSE(Exists(dirs.out + "/" + name)) << name;
    }
    const std::string log = Log();
    const size_t once = log.find("no se pudo registrar en");
    EXPECT_EQ(log.find("no se pudo registrar en", once + 1), std::string::npos) << log;

    EXPECT_EQ(StopClient(*client, dirs), 0);

    ASSERT_EQ(mkdir(dirs.work.c_str(), 0755), 0) << strerror(errno);
    client = Start();
    for (const char* name : {"a.xml", "b.xml"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/" + name); }, 20s)) << Log();
        Response response = ReadResponse(dirs.out + "/" + name);
        EXPECT_TRUE(response.parsed);
        EXPECT_TRUE(IsAutomaticNumber(response.answer)) << response.answer;
    }
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

// The queue cannot take the record of a number given (a directory stands in
// its place): the response carries the number all the same, the request is
// not reported interrupted, and the next start queues the record from the
// journal, so the number still reaches the gateway.
TEST_F(DiskFault, AnOwnNumberTheQueueCouldNotTakeIsQueuedAtTheNextStart) {
    options.gateway = "127.0.0.1:" + std::to_string(UnusedPort());
    const std::string queue = dirs.work + "/trxautoresp.txt";
    ASSERT_EQ(mkdir(queue.c_str(), 0755), 0) << strerror(errno);
    auto client = StartAndWait();
    ASSERT_TRUE(client) << Log();
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml"); })) << Log();
    const std::string number = ReadResponse(dirs.out + "/a.xml").answer;
    EXPECT_TRUE(IsAutomaticNumber(number)) << number;
    ASSERT_TRUE(WaitFor([&] {
        return Log().find(
                   "el registro de la autorizacion de [a.xml] queda en "
                   "[quelmarin.enproceso] hasta el proximo inicio") != std::string::npos;
    })) << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);

    ASSERT_EQ(rmdir(queue.c_str()), 0) << strerror(errno);
    client = StartAndWait();
    ASSERT_TRUE(client) << Log();
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(queue).find("G52=" + number + "|") != std::string::npos;
    })) << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);
    EXPECT_FALSE(Exists(dirs.work + "/quelmarin.interrumpidas"));
    EXPECT_EQ(ReadFile(dirs.work + "/quelmarin.enproceso"), "");
}

// A small memory file system for the output directory, unmounted at the end.
class SmallFileSystem {
  public:
    // Few inodes too, so that running out of them is quick to arrange.
    explicit SmallFileSystem(const std::string& path) : path_(path) {
        mkdir(path.c_str(), 0755);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,nr_inodes=256") == 0;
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

// Fills the file system at `directory` to its last block, or its last
// inode, with files named "filler*"; Free() takes them away.
class Filler {
  public:
    enum class What { Blocks, Inodes };
    Filler(const std::string& directory, What what) : directory_(directory) {
        if (what == What::Blocks) {
            FILE* out = fopen((directory_ + "/filler").c_str(), "wb");
            if (out == nullptr) {
                return;
            }
            std::string block(4096, 'x');
            while (fwrite(block.data(), 1, block.size(), out) == block.size() && fflush(out) == 0) {
            }
            fclose(out);
            count_ = 1;
            return;
        }
        for (;; ++count_) {
            FILE* out = fopen(numbered(count_).c_str(), "wb");
            if (out == nullptr) {
                break;
            }
            fclose(out);
        }
    }
    ~Filler() { Free(); }
    void Free() {
        unlink((directory_ + "/filler").c_str());
        for (int i = 0; i < count_; ++i) {
            unlink(numbered(i).c_str());
        }
        count_ = 0;
    }

  private:
    std::string numbered(int i) const {
        std::string path = directory_;
        path.append("/filler").append(std::to_string(i));
        return path;
    }
    std::string directory_;
    int count_ = 0;
};

// --status on the client's directories: its exit status and what it said.
std::pair<int, std::string> Status(const TempDir& dir, const ClientDirs& dirs) {
    unlink(dir.sub("status.out").c_str());
    Process status({ClientBin(), "--status", "--workdir", dirs.work, "-r", dirs.in, "-o", dirs.out},
                   dir.path(), dir.sub("status.out"));
    const int exit = status.Wait(10s);
    return {exit, ReadFile(dir.sub("status.out"))};
}

// A full working directory: the request cannot be claimed, so it is not
// taken; it stays where the pharmacy put it, the log and --status say why,
// and it is answered once there is room again, without a restart.
TEST_F(DiskFault, FullWorkingDirectoryLeavesTheRequestWhereItIs) {
    SmallFileSystem disk(dirs.work);
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(disk.error());
    }
    auto client = StartAndWait();
    ASSERT_TRUE(client) << Log();
    Filler filler(dirs.work, Filler::What::Blocks);
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    const std::string refused =
        "no tomado: no se pudo registrar en [quelmarin.enproceso]: No "
        "space left on device; queda en la entrada";
    ASSERT_TRUE(WaitFor([&] { return Log().find(refused) != std::string::npos; })) << Log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dirs.in + "/a.xml"), RequestDocument(1));
    EXPECT_TRUE(gateway.Packets().empty());
    auto [exit, report] = Status(dir, dirs);
    EXPECT_EQ(exit, 1) << report;
    EXPECT_NE(report.find(" is full: requests cannot be taken or answered"), std::string::npos)
        << report;

    filler.Free();
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml"); }, 20s)) << Log();
    EXPECT_EQ(ReadResponse(dirs.out + "/a.xml").answer.substr(0, 2), "GW");
    EXPECT_EQ(gateway.Packets().size(), 1u);
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

// A response that can be neither written (the output gone) nor kept (no
// inode left in the working directory) is held, and no other request is
// taken meanwhile: answers never pile up where they cannot go. Once the
// output is back the held one goes out and the others follow, each sent once.
TEST_F(DiskFault, AResponseWithNowhereToGoHoldsBackTheNextRequests) {
    SmallFileSystem disk(dirs.work);
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(disk.error());
    }
    auto client = StartAndWait();
    ASSERT_TRUE(client) << Log();
    Filler filler(dirs.work, Filler::What::Inodes);
    OutputOutage outage(dirs.out);
    for (const char* name : {"r1.xml", "r2.xml", "r3.xml"}) {
        DropFile(dirs.in + "/" + name, RequestDocument(name[1] - '0'));
    }
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("respuesta de [r1.xml] retenida") != std::string::npos;
    })) << Log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(gateway.Packets().size(), 1u);
    EXPECT_TRUE(Exists(dirs.in + "/r2.xml"));
    EXPECT_TRUE(Exists(dirs.in + "/r3.xml"));
    auto [exit, report] = Status(dir, dirs);
    EXPECT_EQ(exit, 1) << report;
    EXPECT_NE(report.find("the response to r1.xml can be neither written nor kept"),
              std::string::npos)
        << report;

    outage.Restore();
    for (const char* name : {"r1.xml", "r2.xml", "r3.xml"}) {
        const std::string path = dirs.out + "/" + name;
        ASSERT_TRUE(WaitFor([&] { return Exists(path); }, 20s)) << Log();
        EXPECT_EQ(ReadResponse(path).reference, std::string(1, name[1])) << name;
    }
    EXPECT_EQ(gateway.Packets().size(), 3u);
    EXPECT_EQ(StopClient(*client, dirs), 0);
    const std::string after = Status(dir, dirs).second;
    EXPECT_EQ(after.find("neither written"), std::string::npos) << after;
}

TEST_F(DiskFault, FullDiskKeepsTheResponseAndDeliversItOnceThereIsRoom) {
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
    ASSERT_TRUE(WaitFor([&] { return Kept("0000000001-a.xml"); })) << Log();
    EXPECT_NE(Log().find("no se pudo grabar [" + dirs.out + "/a.xml]"), std::string::npos);
    EXPECT_FALSE(Exists(dirs.out + "/a.xml"));
    EXPECT_TRUE(BackedUp("a.xml", 1));

    // The kept response crosses from the working directory's file system
    // into the output's by a whole copy.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/b.xml"); })) << Log();
    EXPECT_TRUE(ReadResponse(dirs.out + "/b.xml").parsed);
    EXPECT_EQ(ReadResponse(dirs.out + "/a.xml").reference, "1");
    EXPECT_TRUE(WaitFor([&] {
        return Delivered("0000000001-a.xml", "a.xml") != std::string::npos;
    })) << Log();
    // A failed save leaves no temporary file behind.
    EXPECT_EQ(ListDir(dirs.out), (std::vector<std::string>{"a.xml", "b.xml"}));
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(StopClient(*client, dirs), 0);
}

}  // namespace
}  // namespace e2e
