// The simulator as a program: started on a loopback port, spoken to through
// the client side of the connection module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "answer.h"
#include "e2e/harness.h"
#include "socket/socket.h"
#include "trx/packet.h"

namespace {

class GatewaySimulator : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKET_Init(nullptr);
        SOCKET_SetTimeouts(2000, 2000);
    }
    void TearDown() override {
        SOCKET_SetTimeouts(0, 0);
        SOCKET_Exit();
    }

    // Sends one packet and returns the bytes of the answer, or -1 when none
    // came. A connection the simulator accepts and closes at once may already
    // fail in the open (Windows can see the peer's close while the connect
    // completes): no answer either way.
    int ExchangeBytes(const e2e::Gateway& gateway, uint16_t type, const char* tran,
                      std::string& bytes) {
        bytes.clear();
        int handle = SOCKET_Open(gateway.address().c_str());
        if (handle < 0) {
            return -1;
        }
        unsigned char packet[kPacketAreaSize] = {};
        int length = TRX_MakePacket(type, "CLI1", tran, packet, sizeof packet);
        EXPECT_EQ(SOCKET_Send(handle, packet, &length), 0);
        unsigned char answer[kPacketAreaSize] = {};
        int received = 0;
        int result = SOCKET_ReceivePacket(handle, answer, sizeof answer, &received);
        SOCKET_Close(handle, 2);
        bytes.assign(reinterpret_cast<char*>(answer), result == 0 ? received : 0);
        return result;
    }

    // Sends one packet and returns the answer's Tran ("" when none came).
    std::string Exchange(const e2e::Gateway& gateway, uint16_t type, const char* tran) {
        std::string bytes;
        if (ExchangeBytes(gateway, type, tran, bytes) != 0 || bytes.size() <= kPacketHeaderSize) {
            return "";
        }
        return std::string(bytes.c_str() + kPacketHeaderSize);
    }

    e2e::TempDir dir;
};

TEST_F(GatewaySimulator, AnswersAndRecordsEachPacket) {
    e2e::Gateway gateway(dir, "approve");
    std::string answer = Exchange(gateway, 1, "|G99=000020|G04=00000000000042|G00=0|");
    EXPECT_EQ(gateway::FieldValue(answer, "F50"), "VS");
    EXPECT_EQ(gateway::FieldValue(answer, "F04"), "00000000000042");
    EXPECT_EQ(gateway::FieldValue(answer, "F99"), "000021");

    auto packets = gateway.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 1);
    EXPECT_EQ(packets[0].tag, "CLI1");
    EXPECT_EQ(packets[0].tran, "|G99=000020|G04=00000000000042|G00=0|");
}

TEST_F(GatewaySimulator, SplitAnswerArrivesWholeThroughThePacketReceive) {
    // The second half 500 ms after the first: later than a lost segment's
    // retransmission, within the answer time-out.
    for (const char* scenario : {"split", "split-late"}) {
        SCOPED_TRACE(scenario);
        e2e::Gateway gateway(dir, scenario, {"--text-length", "3000"});
        std::string answer = Exchange(gateway, 3, "|G99=000010|G00=0|");
        EXPECT_EQ(gateway::FieldValue(answer, "F52").size(), 12u);
        const std::string text = gateway::FieldValue(answer, "F51");
        EXPECT_EQ(text.size(), 3000u);
        EXPECT_EQ(text.substr(0, 9), "APROBADA.");
        EXPECT_EQ(gateway::FieldValue(answer, "F99"), "000011");
    }
}

TEST_F(GatewaySimulator, KeepAliveAndCloseGetNoAnswer) {
    e2e::Gateway keepAlive(dir, "approve");
    EXPECT_EQ(Exchange(keepAlive, 0, "|G01=1234|G81=0001|"), "");
    e2e::Gateway closing(dir, "close");
    EXPECT_EQ(Exchange(closing, 1, "|G99=000020|"), "");
    EXPECT_EQ(closing.Packets().size(), 1u);
}

TEST_F(GatewaySimulator, FaultScenariosBreakTheExchangeAsNamed) {
    const char* request = "|G99=000020|G04=00000000000042|G00=0|";
    const std::string approval =
        gateway::BuildAnswerBytes(request, 1, gateway::Scenario::Approve, 1);
    struct Case {
        const char* scenario;
        int result;         // of the packet receive
        std::string bytes;  // what arrives (checked when the receive succeeds)
    };
    const Case cases[] = {
        {"accept-reset", -1, ""},
        {"accept-close", -1, ""},
        // Closed before the length the header announces: no answer.
        {"short", -1, ""},
        {"header-only", 0, std::string("\0\0\0\6\0\1GATE", 10)},
        // "|F52" read as a length announces far more than comes.
        {"no-header", -1, ""},
        {"zero-byte", 0, gateway::BuildAnswerBytes(request, 1, gateway::Scenario::ZeroByte, 1)},
        // Kept up to the buffer's last byte, which stays for the terminator.
        {"oversize", 0,
         gateway::BuildAnswerBytes(request, 1, gateway::Scenario::Oversize, 1)
             .substr(0, kPacketAreaSize - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        e2e::Gateway gateway(dir, c.scenario);
        std::string bytes;
        EXPECT_EQ(ExchangeBytes(gateway, 1, request, bytes), c.result);
        if (c.result == 0) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST_F(GatewaySimulator, TrickleAndResetMidwayDeliverPartOfTheAnswer) {
    const char* request = "|G99=000020|G04=00000000000042|G00=0|";
    const std::string approval =
        gateway::BuildAnswerBytes(request, 1, gateway::Scenario::Approve, 1);
    SOCKET_SetTimeouts(2000, 500);
    for (const char* scenario : {"trickle", "reset-midway"}) {
        SCOPED_TRACE(scenario);
        e2e::Gateway gateway(dir, scenario);
        int handle = SOCKET_Open(gateway.address().c_str());
        ASSERT_GE(handle, 0);
        unsigned char packet[kPacketAreaSize] = {};
        int length = TRX_MakePacket(1, "CLI1", request, packet, sizeof packet);
        ASSERT_EQ(SOCKET_Send(handle, packet, &length), 0);
        // Single receives, for a second at most: what the gateway let through.
        std::string bytes;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
            char chunk[kPacketAreaSize] = {};
            int received = 0;
            if (SOCKET_Receive(handle, chunk, sizeof chunk, &received) != 0) {
                break;
            }
            bytes.append(chunk, static_cast<size_t>(received));
        }
        SOCKET_Close(handle, 2);
        EXPECT_GT(bytes.size(), 0u);
        EXPECT_LT(bytes.size(), approval.size());
        EXPECT_EQ(bytes, approval.substr(0, bytes.size()));
    }
}

TEST_F(GatewaySimulator, AnswersCutShortAreNoAnswerForThePacketReceive) {
    SOCKET_SetTimeouts(2000, 500);
    // (Wine reports reset-midway's abortive close as an orderly one, which
    // leaves the answer as short.)
    for (const char* scenario : {"trickle", "reset-midway"}) {
        SCOPED_TRACE(scenario);
        e2e::Gateway gateway(dir, scenario);
        std::string bytes;
        EXPECT_EQ(ExchangeBytes(gateway, 1, "|G99=000020|G00=0|", bytes), -1);
    }
}

}  // namespace

namespace {

// An idle simulator, blocked in its wait for activity, stops at SIGTERM.
TEST(GatewaySimulatorProgram, StopsAtOnceWhenIdle) {
    e2e::TempDir dir;
    e2e::Gateway gateway(dir, "approve");
    auto start = std::chrono::steady_clock::now();
    gateway.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
