// The simulator as a program: started on a loopback port, spoken to through
// the client side of the connection module.
#include <gtest/gtest.h>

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

    // Sends one packet and returns the answer's Tran ("" when none came).
    std::string Exchange(const e2e::Gateway& gateway, uint16_t type, const char* tran) {
        int handle = SOCKET_Open(gateway.address().c_str());
        EXPECT_GE(handle, 0);
        unsigned char packet[kPacketAreaSize] = {};
        int length = TRX_MakePacket(type, "CLI1", tran, packet, sizeof packet);
        EXPECT_EQ(SOCKET_Send(handle, packet, &length), 0);
        unsigned char answer[kPacketAreaSize] = {};
        int received = 0;
        int result = SOCKET_ReceivePacket(handle, answer, sizeof answer, &received);
        SOCKET_Close(handle, 2);
        return result == 0 ? std::string(reinterpret_cast<char*>(answer) + kPacketHeaderSize)
                           : std::string();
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
    e2e::Gateway gateway(dir, "split");
    std::string answer = Exchange(gateway, 3, "|G99=000010|G00=0|");
    EXPECT_EQ(gateway::FieldValue(answer, "F52").size(), 12u);
    EXPECT_EQ(gateway::FieldValue(answer, "F99"), "000011");
}

TEST_F(GatewaySimulator, KeepAliveAndCloseGetNoAnswer) {
    e2e::Gateway keepAlive(dir, "approve");
    EXPECT_EQ(Exchange(keepAlive, 0, "|G01=1234|G81=0001|"), "");
    e2e::Gateway closing(dir, "close");
    EXPECT_EQ(Exchange(closing, 1, "|G99=000020|"), "");
    EXPECT_EQ(closing.Packets().size(), 1u);
}

}  // namespace
