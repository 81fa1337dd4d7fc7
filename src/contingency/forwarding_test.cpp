/*
 * Drives the forwarding of queued records end to end, with real files in a temporary directory and
 * real sockets on the loopback address. Each test writes a queue file, starts a scripted gateway
 * on its own thread, points the settings at its port and calls the forwarding on the test's
 * thread. It then checks the return code, the packets the gateway recorded, the lines left in the
 * queue and its companion files, and often the log. The gateway records a packet before it
 * answers, so whatever the forwarding got an answer to is already visible when its call returns.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contingency/contingency.h"
#include "contingency/contingency_test_support.h"
#include "socket/socket.h"

namespace {

using namespace contingency_test;

// The fake gateway's socket calls (Windows Sockets runs from SOCKET_Init on,
// which every test's set-up calls).
#ifdef _WIN32
int newListener() {
    return static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
}
int acceptOn(int listener) {
    return static_cast<int>(::accept(static_cast<SOCKET>(listener), nullptr, nullptr));
}
// Positive when the descriptor is ready, 0 when the time ran out and negative on an error; the
// callers treat the last two alike.
int pollOne(int fd, int timeoutMs) {
    pollfd waiting{};
    waiting.fd = static_cast<SOCKET>(fd);
    waiting.events = POLLIN;
    return WSAPoll(&waiting, 1, timeoutMs);
}
void closeSocket(int fd) {
    ::closesocket(static_cast<SOCKET>(fd));
}
// Windows raises no signal when the peer has gone, so there is nothing to suppress.
constexpr int kNoSignal = 0;
#else
int newListener() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int acceptOn(int listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
int pollOne(int fd, int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs);
}
void closeSocket(int fd) {
    ::close(fd);
}
// Without this flag, answering a client that has already closed its end could raise SIGPIPE and
// end the whole test process instead of failing one send.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// A gateway on 127.0.0.1 that answers each connection with the next scripted
// response Tran and records what it received. "<close>" closes without an
// answer; "" answers with a bare header.
class FakeGateway {
  public:
    // The keys of `answers` are connection numbers counted from 0 over the gateway's whole life,
    // not per forwarding call. A connection with no entry gets an accepting answer, so a test
    // scripts only the exceptions.
    explicit FakeGateway(std::map<int, std::string> answers = {}) : answers_(std::move(answers)) {
        listener_ = newListener();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the zeroed address is 0, so bind picks a free one and getsockname writes it
        // back into `address`. Tests can therefore run side by side without agreeing on a port.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
        // Started only once the socket listens: a client connecting before the thread first polls
        // waits in the backlog instead of being turned away.
        thread_ = std::thread([this] { serve(); });
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;
    // The thread is joined before the listener is closed, so serve() never polls a descriptor that
    // is gone or reused. An idle thread notices the flag within about 20 ms.
    ~FakeGateway() {
        stop_ = true;
        thread_.join();
        closeSocket(listener_);
    }

    int port() const { return port_; }

    // One packet as it came off the wire: the type from the header's last two of the six bytes
    // read here, and the text that follows the header.
    struct Received {
        int type;
        std::string tran;
        std::string snapshot;  // the watched file as it was when the packet came
    };
    // Keeps the content of `path` with each packet received.
    void Watch(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_ = path;
    }
    // Returns a copy made under the lock, so a test can inspect it while the gateway's thread goes
    // on appending.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Runs `what` on the gateway's thread when a packet has come, before it
    // is answered.
    void OnReceive(std::function<void()> what) {
        std::lock_guard<std::mutex> lock(mutex_);
        onReceive_ = std::move(what);
    }

  private:
    // Fills the whole buffer or returns false on a time-out, an error or a connection closed
    // early. The 3 seconds cover the whole read and are not renewed by each piece that arrives. A
    // size of 0 succeeds at once, which lets a packet without text through.
    static bool readExactly(int fd, char* data, size_t size) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (size > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || pollOne(fd, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            // TCP may deliver a packet in pieces, so the pointer and the remaining size move on by
            // what this call returned.
            const int n = static_cast<int>(::recv(fd, data, static_cast<int>(size), 0));
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Serves one connection at a time: reads a packet, records it, answers and closes. The short
    // poll on the listener is what lets the loop see the stop flag when no client comes.
    void serve() {
        for (int connection = 0; !stop_;) {
            if (pollOne(listener_, 20) <= 0) {
                continue;
            }
            int fd = acceptOn(listener_);
            if (fd < 0) {
                continue;
            }
            unsigned char header[10];
            if (readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
                // The length is big-endian and counts the 6 header bytes after it plus the text.
                // record(1) has 42 characters, so its length is 48 and 48 - 6 gives back 42. A
                // length under 6 is read as no text rather than wrapping round to a huge size.
                uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                  (uint32_t{header[2]} << 8) | header[3];
                std::string tran(length >= 6 ? length - 6 : 0, '\0');
                if (readExactly(fd, tran.data(), tran.size())) {
                    // Held through the snapshot, the append and the hook. The mutex is not
                    // recursive, so a hook that called received(), Watch() or OnReceive() would
                    // block for ever.
                    std::lock_guard<std::mutex> lock(mutex_);
                    std::string snapshot;
                    // Read while the client still awaits its answer, so the snapshot shows the
                    // queue exactly as it stood with this record in flight.
                    if (!watched_.empty()) {
                        std::ifstream in(watched_, std::ios::binary);
                        snapshot.assign(std::istreambuf_iterator<char>(in), {});
                    }
                    received_.push_back({(header[4] << 8) | header[5], tran, snapshot});
                    if (onReceive_)
                        onReceive_();
                }
                // The count advances once a full header has arrived, even if the text after it did
                // not. A connection that never sent a header uses up no scripted answer.
                auto scripted = answers_.find(connection++);
                std::string answer =
                    scripted != answers_.end() ? scripted->second : "|F50=VS|F52=REF|";
                if (answer != "<close>") {
                    // The same counting as on the way in: the default answer has 16 characters, so
                    // its length is 22. An empty answer gives 6, a valid packet with a header and
                    // no text.
                    uint32_t answerLength = static_cast<uint32_t>(answer.size() + 6);
                    // Built from a list of characters because the header holds zero bytes, at
                    // which a string made from a C literal would end. The request's type is echoed
                    // back.
                    std::string packet = {static_cast<char>(answerLength >> 24),
                                          static_cast<char>(answerLength >> 16),
                                          static_cast<char>(answerLength >> 8),
                                          static_cast<char>(answerLength),
                                          static_cast<char>(header[4]),
                                          static_cast<char>(header[5]),
                                          'G',
                                          'A',
                                          'T',
                                          'E'};
                    packet += answer;
                    ::send(fd, packet.data(), static_cast<int>(packet.size()), kNoSignal);
                }
            }
            // Every accepted connection ends here after at most one exchange, matching the
            // forwarding's one connection per record. For "<close>" the client sees the end of the
            // stream without a byte of answer.
            closeSocket(fd);
        }
    }

    // Filled before the thread starts and not changed afterwards, so it is read without the lock.
    std::map<int, std::string> answers_;
    std::string watched_;
    std::function<void()> onReceive_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the test's thread and read by the gateway's outside the lock, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

// Builds a record that can be sent as it stands: the number padded to seven digits, so 1 gives
// G20250000001, and G52 last with its closing separator, as the forwarding demands. With the
// default type the text reaches the gateway unchanged.
std::string record(int number, const char* type = "000020") {
    char text[128];
    snprintf(text, sizeof text, "|G01=15|G04=%d|G99=%s|G52=G2025%07d|", number, type, number);
    return text;
}

class Forwarding : public ::testing::Test {
  protected:
    // Runs before the test body, so sockets are ready when a FakeGateway is built there. The port
    // is left to each test, since it is known only once its gateway listens.
    void SetUp() override {
        SOCKET_Init(nullptr);
        SOCKET_SetTimeouts(1000, 2000);
        settings.Name = "CLI1";
        settings.HostGateway = "127.0.0.1";
        settings.WorkingDirectory = dir.path();
    }
    void TearDown() override { SOCKET_Exit(); }

    void queue(const std::vector<std::string>& records) {
        std::string content;
        for (const std::string& r : records) {
            content += r + "\n";
        }
        writeFile(dir / "trxautoresp.txt", content);
    }
    std::vector<std::string> queued() { return readLines(dir / "trxautoresp.txt"); }
    std::vector<std::string> accepted() { return readLines(dir / "trxautorespvalid.txt"); }

    TempDir dir;
    ContingencySettings settings;
};

// Covers both request types: 000020 travels as packet type 1 and 000010 as type 3. Each accepting
// answer is kept as a line of its own, even when the answers are identical.
TEST_F(Forwarding, ThreeAcceptedRecordsReachTheEndOfTheQueue) {
    LogCapture log(dir);
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    queue({record(1), record(2, "000010"), record(3)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    auto received = gateway.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].type, 1);
    EXPECT_EQ(received[0].tran, record(1));  // the record without its line end
    EXPECT_EQ(received[1].type, 3);
    EXPECT_EQ(accepted(), std::vector<std::string>(3, "|F50=VS|F52=REF|"));
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas Envio hacia el Gateway:[" +
                             record(1) + "]"));
    EXPECT_TRUE(log.contains(
        "Quelmarin_EnviarRecetasPreautorizadas Recibio del Gateway:[|F50=VS|F52=REF|]"));
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas Exit RetCode=[0]"));
    // Drained: the forwarding removes the queue itself.
    EXPECT_FALSE(std::filesystem::exists(dir / "trxautoresp.txt"));
}

// Each record leaves the queue, durably, before the next is sent: a kill or
// a power cut sends again at most the record that was in flight.
TEST_F(Forwarding, EachRecordLeavesTheQueueBeforeTheNextIsSent) {
    // Only the second connection, that of record(2), is refused.
    FakeGateway gateway({{1, "|F50=ER|F51=RECHAZADA|"}});
    settings.PortGateway = gateway.port();
    gateway.Watch(dir / "trxautoresp.txt");
    queue({record(1), record(2), record(3)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);  // one refused
    const auto received = gateway.received();
    ASSERT_EQ(received.size(), 3u);
    // The queue's lines, whichever line ends wrote them.
    auto lines = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    auto joined = [](const std::vector<std::string>& records) {
        std::string text;
        for (const std::string& r : records) {
            text += r + "\n";
        }
        return text;
    };
    // The first record is still queued while it is in flight: it leaves only after its answer, so
    // a crash at this point repeats it rather than losing it.
    EXPECT_EQ(lines(received[0].snapshot), joined({record(1), record(2), record(3)}));
    EXPECT_EQ(lines(received[1].snapshot), joined({record(2), record(3)}));
    // The refused record went behind the ones still waiting at once.
    EXPECT_EQ(lines(received[2].snapshot), joined({record(3), record(2)}));
    // After record(3) is accepted only the refused record is left, and the queue file is kept for
    // it.
    EXPECT_EQ(queued(), std::vector<std::string>{record(2)});
}

// When the queue cannot be rewritten after a record the gateway accepted (the
// disk full, say), nothing more is sent, and the next call takes that record
// off the queue without sending it again: the gateway never sees it twice
// but across a crash.
TEST_F(Forwarding, ARecordAcceptedIsNotSentAgainWhenTheQueueCouldNotLoseIt) {
    // Outlives both calls below, which is how the second one knows what the first could not take
    // off the queue.
    ForwardingMemory memory;
    settings.Forwarding = &memory;
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    const std::string path = dir / "trxautoresp.txt";
    // While the first record is at the gateway, the queue's name becomes a
    // directory that no file can be renamed over.
    bool blocked = false;
    // Runs on the gateway's thread while the forwarding waits for its answer, so it cannot collide
    // with a rewrite of the queue. The flag keeps it from blocking the queue again when record(2)
    // arrives in the second call.
    gateway.OnReceive([&] {
        if (!blocked) {
            blocked = true;
            std::filesystem::rename(path, path + ".aside");
            std::filesystem::create_directory(path);
            writeFile(path + "/inside", "");
        }
    });
    queue({record(1), record(2)});
    // record(1) is accepted and remembered, then the rewrite before record(2) fails and ends the
    // call with record(2) unsent.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(gateway.received().size(), 1u);
    EXPECT_EQ(memory.acceptedStillQueued.count("G20250000001"), 1u);

    // The queue as it stood: both records.
    std::filesystem::remove_all(path);
    std::filesystem::rename(path + ".aside", path);
    // record(1) is found in the memory and counted as dealt with, unsent; the rewrite that follows
    // takes it off the queue and forgets its number. Only then does record(2) go out.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    const auto received = gateway.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0].tran.find("|G04=1|"), std::string::npos);
    EXPECT_NE(received[1].tran.find("|G04=2|"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A number is forgotten once a rewrite without its record succeeds, so the memory does not
    // grow with every record forwarded. record(2) was added and erased within the same call.
    EXPECT_TRUE(memory.acceptedStillQueued.empty());
}

// A stop asked for during the forwarding ends it after the record in flight;
// the rest stay queued.
TEST_F(Forwarding, StopEndsTheCallAfterTheRecordInFlight) {
    {
        // Asked before the call: nothing is sent.
        FakeGateway idle;
        settings.PortGateway = idle.port();
        // The question is put before each record, the first included, so a stop already pending
        // lets nothing out.
        settings.StopRequested = [] { return true; };
        queue({record(1)});
        EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
        EXPECT_TRUE(idle.received().empty());
        EXPECT_EQ(queued(), std::vector<std::string>{record(1)});
    }
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    // Asked while the first record is in flight.
    int asked = 0;
    // Asked once per record: the first time 1 > 1 is false and record(1) goes, the second time 2 >
    // 1 is true and record(2) stays. The queue is rewritten before the question is put, so
    // record(1) has already left it.
    settings.StopRequested = [&] { return ++asked > 1; };
    queue({record(1), record(2), record(3)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(gateway.received().size(), 1u);
    EXPECT_EQ(queued(), (std::vector<std::string>{record(2), record(3)}));
    EXPECT_EQ(accepted().size(), 1u);
}

// Each refusal of a record is counted beside the queue, with the gateway's
// last answer, so that a record the gateway keeps refusing reaches a person;
// the count goes once the record is accepted.
TEST_F(Forwarding, RefusalsAreCountedUntilTheRecordIsAccepted) {
    queue({record(1), record(2)});
    for (int round = 1; round <= 2; ++round) {
        // A new gateway each round counts connections from 0 again, and record(1) is at the front
        // both times: in the second round it is the only record left.
        FakeGateway gateway({{0, "|F50=ER|F51=RECHAZO " + std::to_string(round) + "|"}});
        settings.PortGateway = gateway.port();
        EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    }
    // record(1) was refused twice; record(2), accepted in the first round,
    // was never counted, and then went.
    std::vector<QueueRefusal> refusals = QUEUE_ReadRefusals(dir.path());
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].number, "G20250000001");
    EXPECT_EQ(refusals[0].count, 2);
    EXPECT_EQ(refusals[0].lastAnswer, "|F50=ER|F51=RECHAZO 2|");
    EXPECT_FALSE(QUEUE_RefusalNeedsAPerson(refusals[0], refusals[0].first));
    // With the same time passed in, a count of 2 does not call for a person and a count of 3 does.
    ++refusals[0].count;
    EXPECT_TRUE(QUEUE_RefusalNeedsAPerson(refusals[0], refusals[0].first));

    FakeGateway accepting;
    settings.PortGateway = accepting.port();
    // Acceptance drops the record's count, and with no counts left the refusals file itself is
    // gone.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    EXPECT_TRUE(QUEUE_ReadRefusals(dir.path()).empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "trxautoresprechazos.txt"));
}

// Reaching the limit returns -1 although no exchange failed, because records remain. The limit is
// tested only when a sixth record is waiting: a queue of exactly five would drain and return 0.
TEST_F(Forwarding, SendsFiveAndKeepsTheRest) {
    LogCapture log(dir);
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    std::vector<std::string> records;
    for (int i = 1; i <= 7; ++i) {
        records.push_back(record(i));
    }
    queue(records);
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(gateway.received().size(), 5u);
    // The rewrite comes before the limit is tested, so the fifth record is already off the queue
    // when the call leaves.
    EXPECT_EQ(queued(), (std::vector<std::string>{record(6), record(7)}));
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas envio 5 recetas y sale"));

    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    EXPECT_EQ(gateway.received().size(), 7u);
    EXPECT_EQ(accepted().size(), 7u);
}

std::vector<std::string> trans(const std::vector<FakeGateway::Received>& received) {
    std::vector<std::string> sent;
    for (const FakeGateway::Received& packet : received) {
        sent.push_back(packet.tran);
    }
    return sent;
}

// A record the gateway refuses at every try stays queued, but behind the
// records still waiting: they are forwarded all the same.
TEST_F(Forwarding, RefusedRecordMovesBehindTheWaitingOnes) {
    LogCapture log(dir);
    // The two calls share one gateway: connections 0 to 2 belong to the first call, and connection
    // 3 is record(1) alone in the second.
    FakeGateway gateway({{0, "|F50=ER|F52=REF|"}, {3, "|F50=ER|F52=REF|"}});
    settings.PortGateway = gateway.port();
    queue({record(1), record(2), record(3)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(trans(gateway.received()),
              (std::vector<std::string>{record(1), record(2), record(3)}));
    EXPECT_EQ(queued(), std::vector<std::string>{record(1)});
    EXPECT_EQ(accepted().size(), 2u);
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas dio error en la validacion"));
    EXPECT_TRUE(
        log.contains("Quelmarin_EnviarRecetasPreautorizadas autorizacion [G20250000001] "
                     "rechazada, sigue en la cola"));

    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(gateway.received().size(), 4u);
    EXPECT_EQ(queued(), std::vector<std::string>{record(1)});
}

TEST_F(Forwarding, RefusalsCountTowardTheFive) {
    FakeGateway gateway({{0, "|F50=ER|"}});
    settings.PortGateway = gateway.port();
    queue({record(1), record(2), record(3), record(4), record(5), record(6), record(7)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(gateway.received().size(), 5u);
    // The two records not yet tried come first and the refused one last, so the next call starts
    // with record(6).
    EXPECT_EQ(queued(), (std::vector<std::string>{record(6), record(7), record(1)}));
}

// Only records that end with the client's own authorization number are sent;
// a record torn after a separator would reach the gateway without it.
TEST_F(Forwarding, RecordsWithoutTheClientsOwnNumberLastAreSetAside) {
    LogCapture log(dir);
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    // In turn: no G52 at all, a number not of the client's form, a wrong first letter, a letter
    // among the digits, and a whole number whose closing separator is lost.
    const std::vector<std::string> unsendable = {
        "|G01=15|G04=1|G99=000020|",
        "|G01=15|G04=2|G99=000020|G52=000123|",
        "|G01=15|G04=3|G99=000020|G52=X20250000003|",
        "|G01=15|G04=4|G99=000020|G52=G2025000000A|",
        "|G01=15|G04=5|G99=000020|G52=G20250000005",
    };
    std::vector<std::string> lines = unsendable;
    lines.push_back(record(6));
    queue(lines);
    // The five records set aside use up the call's limit, so record(6), though valid, has to wait
    // for the next call.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_TRUE(gateway.received().empty());
    EXPECT_EQ(readLines(dir / "trxautorespinvalid.txt"), unsendable);
    EXPECT_EQ(queued(), std::vector<std::string>{record(6)});
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas registro apartado en [" +
                             FILE_JoinPath({dir.path(), "trxautorespinvalid.txt"}) + "]"));
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    EXPECT_EQ(trans(gateway.received()), std::vector<std::string>{record(6)});
}

TEST_F(Forwarding, FailuresAtTheFirstRecordLeaveTheQueueUnchanged) {
    struct Case {
        const char* answer;
        const char* message;
    };
    const Case cases[] = {
        {"<close>", "Quelmarin_EnviarRecetasPreautorizadas SOCKET_Receive"},
        // An answer without a Tran says nothing about the record.
        {"", "Quelmarin_EnviarRecetasPreautorizadas respuesta vacia del gateway"},
    };
    for (const Case& c : cases) {
        LogCapture log(dir);
        FakeGateway gateway({{0, c.answer}});
        settings.PortGateway = gateway.port();
        queue({record(1), record(2)});
        EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1) << c.message;
        EXPECT_EQ(gateway.received().size(), 1u) << c.message;
        // No record was dealt with, so the forwarding has nothing to settle and does not rewrite
        // the queue. Without a usable answer record(1) counts as neither accepted nor refused, and
        // it keeps its place in front.
        EXPECT_EQ(queued(), (std::vector<std::string>{record(1), record(2)})) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST_F(Forwarding, NoConnectionLeavesTheQueueUnchanged) {
    LogCapture log(dir);
    int port = 0;
    {
        FakeGateway closed;  // a port that was just free, no longer listened on
        port = closed.port();
    }
    settings.PortGateway = port;
    queue({record(1), record(2)});
    const std::string before = readFile(dir / "trxautoresp.txt");
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    // Compares the raw content rather than the lines: a failed connection must not even cause a
    // rewrite.
    EXPECT_EQ(readFile(dir / "trxautoresp.txt"), before);
    EXPECT_TRUE(
        log.contains("Quelmarin_EnviarRecetasPreautorizadas conectandose al gateway en "
                     "[127.0.0.1:" +
                     std::to_string(port) + "]"));
}

// The outage the event log reports counts forwardings: a gateway that
// accepts no connection is a miss, one that answers a record a contact.
TEST_F(Forwarding, TellsWhetherTheGatewayWasReached) {
    std::vector<bool> contacts;
    // False is reported when the connection cannot be opened, true only after an answer has been
    // received, so one record gives at most one report.
    settings.GatewayContact = [&](bool reached) { contacts.push_back(reached); };
    int port = 0;
    {
        FakeGateway closed;
        port = closed.port();
    }
    settings.PortGateway = port;
    queue({record(1)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(contacts, std::vector<bool>{false});

    contacts.clear();
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    // The queue is not filled again here: record(1) is still in it from the call that found no
    // gateway.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    EXPECT_EQ(contacts, std::vector<bool>{true});
}

TEST_F(Forwarding, AnswerTypesAreSentAsRequestTypesWithG99Last) {
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    // Response types, 000021 and 000011, which become 000020 and 000010. The check that the record
    // ends with its own number is made on the line as queued, before G99 is moved behind G52.
    queue({"|G01=15|G99=000021|G52=G20250000001|", "|G01=16|G99=000011|G52=G20250000002|"});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    auto received = gateway.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, 1);
    EXPECT_EQ(received[0].tran, "|G01=15|G52=G20250000001|G99=000020|");
    EXPECT_EQ(received[1].type, 3);
    EXPECT_EQ(received[1].tran, "|G01=16|G52=G20250000002|G99=000010|");
}

TEST_F(Forwarding, DroppedRecordsCountTowardTheFiveAndAreKeptAside) {
    LogCapture log(dir);
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    const std::string unknownType = record(1, "000031");
    const std::string torn = "|G01=15|G99=000020|G52=G2025000";
    // Two records set aside and three sent make five, which leaves record(6) queued. The unknown
    // type carries a valid number, so it passes the first check and is stopped by the type alone.
    queue({unknownType, torn, record(3), record(4), record(5), record(6)});
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_EQ(gateway.received().size(), 3u);
    EXPECT_EQ(queued(), std::vector<std::string>{record(6)});
    EXPECT_EQ(readLines(dir / "trxautorespinvalid.txt"),
              (std::vector<std::string>{unknownType, torn}));
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas Tipo de transaccion invalido"));
}

TEST_F(Forwarding, LongRecordsAreReadWholeAndOneTooLongForAPacketIsSetAside) {
    FakeGateway gateway;
    settings.PortGateway = gateway.port();
    const std::string tooLong = "|G01=" + std::string(5000, '1') + "|G99=000020|G52=G20250000001|";
    // Longer than the 1023 characters a line used to be read with: still one record.
    const std::string long2000 = "|G01=" + std::string(2000, '2') + "|G99=000020|G52=G20250000002|";
    queue({tooLong, long2000, record(3)});
    // Returns 0 although one record was not sent: setting a record aside settles it, and the queue
    // still drains.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
    auto received = gateway.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].tran, long2000);
    EXPECT_EQ(received[1].tran, record(3));
    EXPECT_EQ(readLines(dir / "trxautorespinvalid.txt"), std::vector<std::string>{tooLong});
}

// The queue an interrupted rewrite left in "trxautoresp.tmp" is taken in
// front of the queue before it is read, and each record is forwarded once.
TEST_F(Forwarding, LeftoverTemporaryQueueIsTakenInFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> leftover;
        std::vector<std::string> queue;  // empty: no queue file
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"alone", {record(1), record(2)}, {}, {record(1), record(2)}},
        {"beside a queue",
         {record(1), record(2)},
         {record(2), record(3)},
         {record(1), record(2), record(3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(dir);
        FakeGateway gateway;
        settings.PortGateway = gateway.port();
        // The cases share one directory, so no queue may remain from the one before; in the first
        // case there is none to remove.
        unlink((dir / "trxautoresp.txt").c_str());
        std::string leftover;
        for (const std::string& line : c.leftover) {
            leftover += line + "\n";
        }
        writeFile(dir / "trxautoresp.tmp", leftover);
        if (!c.queue.empty()) {
            queue(c.queue);
        }
        EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), 0);
        // In the second case record(2) stands in both files: leftover 1, 2 and queue 2, 3 merge
        // into 1, 2, 3, and it is sent once.
        EXPECT_EQ(trans(gateway.received()), c.sent);
        EXPECT_FALSE(exists(dir / "trxautoresp.tmp"));
        // The number logged is that of the lines in the leftover, 2 in both cases, not of the
        // merged queue.
        EXPECT_NE(log.text().find(
                      "\tWARNING\tQuelmarin_EnviarRecetasPreautorizadas 2 registros de [" +
                      FILE_JoinPath({dir.path(), "trxautoresp.tmp"}) + "] tomados en la cola"),
                  std::string::npos)
            << log.text();
    }
}

TEST_F(Forwarding, LeftoverTemporaryQueueIsKeptUntilTheQueueHoldsIt) {
    writeFile(dir / "trxautoresp.tmp", record(1) + "\n");
    queue({record(2)});
    // A directory in the place of the queue: it cannot be replaced.
    ASSERT_EQ(unlink((dir / "trxautoresp.txt").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "trxautoresp.txt").c_str(), 0755), 0);
    // The leftover is deleted only after the merged queue has been written. In the other order, a
    // failure here would lose record(1), which exists nowhere else.
    EXPECT_EQ(Quelmarin_TakeInLeftoverQueue(settings), -1);
    EXPECT_EQ(readLines(dir / "trxautoresp.tmp"), std::vector<std::string>{record(1)});
}

TEST_F(Forwarding, MissingQueueFile) {
    LogCapture log(dir);
    // No gateway is needed: when the queue cannot be read, the loop is skipped and nothing is
    // rewritten or removed, so no queue file appears either.
    EXPECT_EQ(Quelmarin_EnviarRecetasPreautorizadas(settings), -1);
    EXPECT_TRUE(log.contains(
        "Quelmarin_EnviarRecetasPreautorizadas abriendo archivo de recetas preautorizadas para "
        "lectura"));
    EXPECT_TRUE(log.contains("Quelmarin_EnviarRecetasPreautorizadas Exit RetCode=[-1]"));
    EXPECT_FALSE(exists(dir / "trxautoresp.txt"));
}

}  // namespace
