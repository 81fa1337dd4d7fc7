// The real client and the gateway simulator on a lossy network: a private
// network namespace whose loopback has the MTU of an Ethernet link (1500
// bytes) and drops a share of the packets at random, so that the kernel's own
// TCP retransmissions delay segments by 200 ms or more, as on a pharmacy's
// WAN link. The gateway's answers (a long F51) take several segments each.
//
// Every response must be the gateway's whole answer or, when the time-outs
// ran out, the client's own answer for a failed connection ("01") or a failed
// receive ("07"): never the answer for one without F52 ("03"), never a cut
// answer. In forwarding, no refused record leaves the queue, and every
// accepted one leaves it once with the gateway's whole answer kept.
//
// Needs root, unshare(CLONE_NEWNET), ip and nft; skips with the reason
// otherwise. Only the test's thread, and what it starts, enters the
// namespace; it goes back to the machine's network at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "e2e/client_fixture.h"
#include "e2e/reliability.h"

namespace e2e {
namespace {

constexpr int kLossPercent = 15;
// F51 of every gateway answer: an answer of about 3,100 bytes, three
// segments at an MSS of 1460.
constexpr int kTextLength = 3000;
// Generous against retransmissions (a lost SYN comes again after 1 s).
constexpr int kConnectTimeout = 3;
constexpr int kAnswerTimeout = 5;

// The full path of a system tool, or "" when it is not installed.
std::string Tool(const std::string& name) {
    for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (access((directory + name).c_str(), X_OK) == 0) {
            return directory + name;
        }
    }
    return "";
}

std::string LongText(const std::string& text) {
    return text + std::string(kTextLength - text.size(), '.');
}

class LossyNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a private network namespace needs root";
        }
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0) {
            GTEST_SKIP() << "no /proc/thread-self/ns/net: " << strerror(errno);
        }
        if (unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "unshare(CLONE_NEWNET): " << strerror(errno);
        }
        const std::string ip = Tool("ip");
        const std::string nft = Tool("nft");
        if (ip.empty() || nft.empty()) {
            GTEST_SKIP() << "ip or nft is missing (scripts/install-deps.sh installs both)";
        }
        const std::string loss = std::to_string(kLossPercent);
        const std::vector<std::vector<std::string>> commands = {
            {ip, "link", "set", "lo", "mtu", "1500", "up"},
            {nft, "add", "table", "inet", "lossy"},
            {nft, "add", "chain", "inet", "lossy", "out",
             "{ type filter hook output priority 0; }"},
            {nft, "add", "rule", "inet", "lossy", "out", "numgen", "random", "mod", "100", "<",
             loss, "drop"},
        };
        for (const std::vector<std::string>& command : commands) {
            Process setup(command, "", dir.sub("setup.out"));
            if (setup.Wait(10s) != 0) {
                GTEST_SKIP() << "the lossy loopback cannot be set up: "
                             << ReadFile(dir.sub("setup.out"));
            }
        }
    }
    void TearDown() override {
        // Everything started in the namespace is gone by now; the thread goes
        // back to the machine's network for the tests that follow.
        if (home_ >= 0) {
            EXPECT_EQ(setns(home_, CLONE_NEWNET), 0) << strerror(errno);
            close(home_);
        }
    }

    // The client on one terminal, logging everything, with the time-outs of
    // a lossy link; forwarding and keep-alive as asked.
    std::unique_ptr<Process> StartClient(const ClientDirs& dirs, const Gateway& gateway,
                                         const LoopbackListener& internet, int keepAlive,
                                         int forwardPeriod) {
        ClientOptions options;
        options.gateway = gateway.address();
        options.connectivity = internet.address();
        options.connectTimeout = kConnectTimeout;
        options.answerTimeout = kAnswerTimeout;
        options.keepAlive = keepAlive;
        options.forwardPeriod = forwardPeriod;
        options.waitTimeout = 50;
        return std::make_unique<Process>(ClientArgs(dirs, options, dir.sub("client.log")),
                                         dirs.work, dir.sub("client.out"));
    }
    std::string Log() const { return ReadFile(dir.sub("client.log")); }

    TempDir dir;
    int home_ = -1;
};

TEST_F(LossyNetwork, EveryRequestGetsTheWholeAnswerOrAnAutomaticOneForAFailure) {
    constexpr int kRequests = 24;
    ClientDirs dirs(dir);
    LoopbackListener internet;
    Gateway gateway(dir, "approve", {"--text-length", std::to_string(kTextLength)});
    for (int reference = 1; reference <= kRequests; ++reference) {
        DropFile(dirs.in + "/r" + std::to_string(reference) + ".xml", RequestDocument(reference));
    }
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Process> client = StartClient(dirs, gateway, internet, -1, 7200);
    ASSERT_TRUE(WaitFor([&] { return RequestFiles(dirs.in).empty(); }, 90s)) << Log();
    // The last request may still be in its exchange.
    ASSERT_TRUE(WaitFor([&] { return ListDir(dirs.out).size() == kRequests; }, 30s)) << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    const std::string approval = LongText("APROBADA");
    std::map<std::string, int> automatic;  // by code
    int whole = 0;
    int cut = 0;
    for (int reference = 1; reference <= kRequests; ++reference) {
        const std::string path = dirs.out + "/r" + std::to_string(reference) + ".xml";
        SCOPED_TRACE(path);
        const Response response = ReadResponse(path);
        ASSERT_TRUE(response.parsed);
        EXPECT_EQ(response.reference, std::to_string(reference));
        if (IsAutomaticNumber(response.answer)) {
            std::string code = "?";
            for (const char* candidate : {"07", "01", "03"}) {
                for (short flag : {1, 0}) {
                    if (response.description == Quelmarin_AutoResponseText(candidate, flag)) {
                        code = candidate;
                    }
                }
            }
            EXPECT_TRUE(code == "07" || code == "01") << code << ": " << response.description;
            ++automatic[code];
            continue;
        }
        // The gateway's: its reference, a validation (F99 came), and the
        // text whole.
        const bool isWhole = response.answer.rfind("GW", 0) == 0 && response.code == "00" &&
                             response.description == "Transaccion Correcta" &&
                             ReadFile(path).find(">" + approval + "<") != std::string::npos;
        EXPECT_TRUE(isWhole) << ReadFile(path);
        ++(isWhole ? whole : cut);
    }
    int automaticCount = 0;
    for (const auto& [code, count] : automatic) {
        automaticCount += count;
    }
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(whole + automaticCount, kRequests);
    // Every automatic answer queued once, nothing else.
    EXPECT_EQ(Count(ReadFile(dirs.work + "/trxautoresp.txt"), "\n"),
              static_cast<size_t>(automaticCount));

    std::cout << "lossy network: " << kRequests << " requests, " << kLossPercent
              << " % of packets dropped, " << took.count() << " s: " << whole << " whole answers, "
              << automaticCount << " automatic (07: " << automatic["07"]
              << ", 01: " << automatic["01"] << "), " << cut << " cut\n";
    RecordProperty("whole", whole);
    RecordProperty("automatic", automaticCount);
}

// Queue records with G04 told apart, so that each kept answer (F04 echoes
// G04) names its record.
std::string QueueOf(int records) {
    std::string queue;
    for (int i = 1; i <= records; ++i) {
        char g04[16];
        snprintf(g04, sizeof g04, "%014d", i);
        queue +=
            "|G99=000020|G04=" + std::string(g04) + "|G52=G2026000000" + std::to_string(i) + "|\n";
    }
    return queue;
}

// The lines of a queue in byte order: each record once, whatever its place.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));  // a last line without its line feed
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(LossyNetwork, RefusedRecordsStayQueued) {
    ClientDirs dirs(dir);
    LoopbackListener internet;
    Gateway gateway(dir, "refuse", {"--text-length", std::to_string(kTextLength)});
    const std::string queue = QueueOf(2);
    WriteFile(dirs.work + "/trxautoresp.txt", queue);
    // Forwarding every second; a refused record goes behind the others, so
    // the order turns with each call (and with a stop in the middle of one).
    std::unique_ptr<Process> client = StartClient(dirs, gateway, internet, 3600, 1);
    auto forwarded = [&] {
        size_t count = 0;
        for (const Gateway::Packet& packet : gateway.Packets()) {
            count += packet.type != 0;
        }
        return count;
    };
    EXPECT_TRUE(WaitFor([&] { return forwarded() >= 4; }, 40s)) << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);

    EXPECT_EQ(Lines(ReadFile(dirs.work + "/trxautoresp.txt")), Lines(queue));
    EXPECT_FALSE(Exists(dirs.work + "/trxautorespvalid.txt"));
    const std::string log = Log();
    const size_t refusals = Count(log,
                                  "Quelmarin_EnviarRecetasPreautorizadas dio error en la "
                                  "validacion\n");
    EXPECT_GT(refusals, 0u) << log;
    std::cout << "lossy network, forwarding with refusals: " << forwarded() << " records sent, "
              << refusals << " refusals read whole, "
              << Count(log, "Quelmarin_EnviarRecetasPreautorizadas SOCKET_Receive\n")
              << " receive failures; the queue unchanged\n";
}

TEST_F(LossyNetwork, AcceptedRecordsLeaveTheQueueOnceWithTheWholeAnswerKept) {
    constexpr int kRecords = 4;
    ClientDirs dirs(dir);
    LoopbackListener internet;
    Gateway gateway(dir, "approve", {"--text-length", std::to_string(kTextLength)});
    WriteFile(dirs.work + "/trxautoresp.txt", QueueOf(kRecords));
    std::unique_ptr<Process> client = StartClient(dirs, gateway, internet, 3600, 1);
    EXPECT_TRUE(WaitFor([&] { return !Exists(dirs.work + "/trxautoresp.txt"); }, 40s)) << Log();
    EXPECT_EQ(StopClient(*client, dirs), 0);

    const std::string kept = ReadFile(dirs.work + "/trxautorespvalid.txt");
    EXPECT_EQ(Count(kept, "\n"), static_cast<size_t>(kRecords));
    const std::string text = "|F51=" + LongText("APROBADA") + "|";
    EXPECT_EQ(Count(kept, text), static_cast<size_t>(kRecords)) << kept;
    EXPECT_EQ(Count(kept, "|F99=000021|\n"), static_cast<size_t>(kRecords)) << kept;
    for (int i = 1; i <= kRecords; ++i) {
        char f04[32];
        snprintf(f04, sizeof f04, "|F04=%014d|", i);
        EXPECT_EQ(Count(kept, f04), 1u) << f04;
    }
}

}  // namespace
}  // namespace e2e
