// The queue of automatic authorizations seen from the gateway: keep-alive
// messages while it exists, and its forwarding once the gateway is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

class ClientQueue : public ClientExchange {
  protected:
    std::string queuePath = dir.sub("trxautoresp.txt");

    std::vector<Gateway::Packet> KeepAlives(const Gateway& gateway) const {
        std::vector<Gateway::Packet> keepAlives;
        for (const Gateway::Packet& packet : gateway.Packets()) {
            if (packet.type == 0) {
                keepAlives.push_back(packet);
            }
        }
        return keepAlives;
    }
};

// Keep-alive messages go to the primary gateway only, and the client closes
// each connection right after sending, without reading.
TEST_F(ClientQueue, KeepAliveWhileAuthorizationsAreQueued) {
    WriteFile(queuePath, "|G99=000020|G04=1|G52=G20260000001|\n");
    Gateway primary(dir, "approve");
    Gateway fallback(dir, "approve");
    Start(Args(primary.address(), fallback.address(), DeadAddress(),
               {"-p", "0", "-F", "123456", "-T", "100"}));
    ASSERT_TRUE(WaitFor([&] { return KeepAlives(primary).size() >= 3; })) << Log();
    StopClient();

    for (const Gateway::Packet& packet : KeepAlives(primary)) {
        EXPECT_EQ(packet.tag, "CLI1");
        EXPECT_EQ(packet.tran, "|G01=123456|G81=0001|");
    }
    EXPECT_TRUE(Requests(primary).empty());
    EXPECT_TRUE(fallback.Packets().empty());
    std::string log = Log();
    EXPECT_EQ(log.find("SOCKET_Receive"), std::string::npos) << log;
    size_t entry = log.find("\tQuelmarin_Enviar Mensage de vida Entry\n");
    ASSERT_NE(entry, std::string::npos);
    size_t close = log.find("\tSOCKET_Close cerrando", entry);
    size_t next = log.find("\tQuelmarin_Process", entry);
    EXPECT_LT(close, next) << log;
    EXPECT_TRUE(Exists(queuePath));
}

TEST_F(ClientQueue, KeepAliveWithThePrimaryDownTriesNoFallback) {
    WriteFile(queuePath, "|G99=000020|G04=1|G52=G20260000001|\n");
    Gateway fallback(dir, "approve");
    const std::string primary = DeadAddress();
    Start(Args(primary, fallback.address(), DeadAddress(), {"-p", "0", "-T", "100"}));
    ASSERT_TRUE(WaitForLog("Quelmarin_MensajeDeVida conectandose al gateway en [" + primary + "]"))
        << Log();
    StopClient();
    EXPECT_TRUE(fallback.Packets().empty());
}

TEST_F(ClientQueue, NoKeepAliveWhenTurnedOffOrNothingIsQueued) {
    struct Case {
        const char* name;
        bool queued;
        const char* interval;
    };
    const Case cases[] = {
        {"-p -1 with a queue", true, "-1"},
        {"no queue", false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logPath);
        if (c.queued) {
            WriteFile(queuePath, "|G99=000020|G04=1|G52=G20260000001|\n");
        }
        Gateway gateway(dir, "approve");
        Start(Args(gateway.address(), DeadAddress(), DeadAddress(),
                   {"-p", c.interval, "-P", "0", "-T", "50"}));
        // A request answered by the gateway shows the client at work.
        DropFile(in + "/viva.xml", SampleRequest());
        ASSERT_TRUE(WaitForResponse("viva.xml")) << Log();
        std::this_thread::sleep_for(500ms);  // some ten passes
        StopClient();
        EXPECT_TRUE(KeepAlives(gateway).empty());
        EXPECT_EQ(Requests(gateway).size(), 1u);  // and no forwarding either
        EXPECT_EQ(Exists(queuePath), c.queued);
        std::filesystem::remove(queuePath);
        std::filesystem::remove(out + "/viva.xml");
    }
}

// Requests authorized by the client while the gateway was down are forwarded,
// in order and as queued, once -P has passed and the gateway is back; the
// drained queue is deleted.
TEST_F(ClientQueue, QueueIsForwardedAfterThePeriodAndDeletedWhenDrained) {
    const int port = UnusedPort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Start(Args(address, DeadAddress(), DeadAddress(), {"-p", "3600", "-P", "1"}));
    DropFile(in + "/uno.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("uno.xml")) << Log();
    DropFile(in + "/dos.xml", WithActionCode(SampleRequest(), "290030"));
    ASSERT_TRUE(WaitForResponse("dos.xml")) << Log();
    // The request is queued just after its response file is written.
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(queuePath), "\n") == 2; })) << Log();
    std::vector<std::string> records;
    {
        std::string queue = ReadFile(queuePath);
        for (size_t start = 0, end; (end = queue.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string record = queue.substr(start, end - start);
            if (!record.empty() && record.back() == '\r') {
                record.pop_back();  // CR LF on Windows
            }
            records.push_back(record);
        }
    }
    ASSERT_EQ(records.size(), 2u);

    Gateway gateway(dir, "approve", {"--port", std::to_string(port)});
    ASSERT_TRUE(WaitFor([&] { return !Exists(queuePath); })) << Log();
    StopClient();

    auto forwarded = Requests(gateway);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].type, 1);
    EXPECT_EQ(forwarded[0].tran, records[0]);
    EXPECT_EQ(forwarded[1].type, 3);
    EXPECT_EQ(forwarded[1].tran, records[1]);
    EXPECT_NE(records[1].find("|G99=000010|G52="), std::string::npos) << records[1];
    EXPECT_EQ(Count(ReadFile(dir.sub("trxautorespvalid.txt")), "\n"), 2u);
    EXPECT_TRUE(
        LogHas("Quelmarin_Process ha transcurrido el plazo, intentar enviar las preautorizadas"));
}

}  // namespace
}  // namespace e2e
