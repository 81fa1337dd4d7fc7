// The queue of automatic authorizations seen from the gateway: keep-alive
// messages while it exists, and its forwarding once the gateway is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/harness.h"
#include "file/durable.h"
#include "file/file.h"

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
    // The record is appended right after the response is written.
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

// A quiet input directory and the default -T (six hours) hold up neither the
// forwarding nor the keep-alive messages: the loop wakes when the next one is
// due, and a due forwarding runs within a second of its time.
TEST_F(ClientQueue, QuietClientForwardsAndKeepsAliveOnTime) {
    WriteFile(queuePath, "|G99=000020|G04=1|G52=G20260000001|\n");
    Gateway gateway(dir, "approve");
    constexpr int kForwardPeriod = 2;
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(),
               {"-p", "1", "-P", std::to_string(kForwardPeriod), "-T", "21600000"}));
    // The forwarding clock starts with the loop: the line is logged just
    // after, so the forwarding is due no later than the period from here.
    ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
    ASSERT_TRUE(WaitFor([&] { return !Requests(gateway).empty(); },
                        std::chrono::seconds(kForwardPeriod + 1)))
        << Log();
    ASSERT_TRUE(WaitFor([&] { return !Exists(queuePath); })) << Log();
    size_t keepAlives = 0;
    for (const Gateway::Packet& packet : gateway.Packets()) {
        keepAlives += packet.type == 0 ? 1 : 0;
    }
    // Due a second after the loop began, before the forwarding.
    EXPECT_GE(keepAlives, 1u);
    StopClient();
    EXPECT_EQ(Requests(gateway)[0].tran, "|G99=000020|G04=1|G52=G20260000001|");
}

// A second client on the working directory or the input directory of a
// running one refuses to start and touches nothing, not even its log; the
// running one answers every request once, each with a number of its own.
TEST_F(ClientQueue, SecondClientOnTheSameDirectoriesRefusesToStart) {
    const std::string gateway = DeadAddress();
    Start(Args(gateway, DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Inicializado con parametros: ")) << Log();
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
        DropFile(in + "/r" + std::to_string(100 + i) + ".xml", SampleRequest());
    }

    TempDir other;
    const std::string otherIn = other.sub("in", true);
    const std::string workName = std::filesystem::path(dir.path()).filename().string();
    struct Case {
        const char* name;
        std::string workDir;
        std::string inputDir;
        std::string named;  // the end of the directory the message names
    };
    const Case cases[] = {
        {"same directories", dir.path(), in, workName + "]"},
        {"same input directory only", other.path(), in, "in]"},
        {"same working directory only", dir.path(), otherIn, workName + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SecondClient second = RunSecondClient(c.workDir, c.inputDir, other);
        EXPECT_EQ(second.status, 255);
        EXPECT_NE(second.error.find(HeldBy(client->pid())), std::string::npos) << second.error;
        EXPECT_NE(second.error.find(c.named + "; not starting"), std::string::npos) << second.error;
        EXPECT_EQ(second.log, "");
        EXPECT_EQ(second.output, "");
    }

    ASSERT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < kRequests; ++i) {
                if (!Exists(out + "/r" + std::to_string(100 + i) + ".xml")) {
                    return false;
                }
            }
            return true;
        },
        60s))
        << Log();
    StopClient();
    std::set<std::string> numbers;
    size_t records = 0;
    std::string queue = ReadFile(queuePath);
    for (size_t start = 0, end; (end = queue.find('\n', start)) != std::string::npos;
         start = end + 1) {
        ++records;
        size_t g52 = queue.rfind("|G52=", end);
        ASSERT_NE(g52, std::string::npos);
        numbers.insert(queue.substr(g52 + 5, 12));
    }
    EXPECT_EQ(records, static_cast<size_t>(kRequests));
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kRequests));
    EXPECT_TRUE(Exists(dir.sub("quelmarin.lock")));
    EXPECT_TRUE(Exists(in + "/quelmarin.lock"));
}

// An input directory that is not there at start-up is locked once it
// appears: a second client started on it then refuses to start, and a
// request is answered once.
TEST_F(ClientQueue, InputDirectoryMadeAfterStartIsLockedOnceItAppears) {
    Gateway gateway(dir, "approve");
    std::filesystem::remove(in);
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
    std::filesystem::create_directory(in);
    ASSERT_TRUE(WaitForLog("Quelmarin_Process directorio de entrada [" + FILE_DisplayPath(in) +
                           "] bloqueado por este cliente; se toman sus pedidos"))
        << Log();

    TempDir other;
    const SecondClient second = RunSecondClient(other.path(), in, other);
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.error.find(HeldBy(client->pid())), std::string::npos) << second.error;

    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 1u);
    EXPECT_EQ(ReadFile(in + "/quelmarin.lock"),
              std::to_string(client->pid()) + std::string(kLineEnd));
}

// A client that finds its input directory held by another when it comes to
// lock it (the other started on it before): it takes none of its requests,
// and takes them once the other has ended. The first client is held still
// while the other starts, so that the other is first.
TEST_F(ClientQueue, RequestsOfAnInputDirectoryAnotherClientHoldsAreLeftToIt) {
#ifdef _WIN32
    GTEST_SKIP() << "the harness cannot hold a Windows client still (SIGSTOP) while another "
                    "starts first";
#else
    Gateway gateway(dir, "approve");
    std::filesystem::remove(in);
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Quelmarin_Process Entry")) << Log();
    client->Signal(SIGSTOP);
    std::filesystem::create_directory(in);
    TempDir other;
    const std::string otherOut = other.sub("out", true);
    const std::string otherLog = other.sub("other.log");
    std::vector<std::string> args = Args(gateway.address(), DeadAddress(), DeadAddress());
    args[6] = otherOut;  // -o
    args.back() = otherLog + ",0,80";
    Process holder(args, other.path(), other.sub("other.out"));
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(otherLog).find("Quelmarin_Process Entry") != std::string::npos;
    })) << ReadFile(otherLog);
    client->Signal(SIGCONT);
    ASSERT_TRUE(WaitForLog("Quelmarin_Process otro cliente (PID " + std::to_string(holder.pid()) +
                           ") atiende el directorio [" + FILE_DisplayPath(in) +
                           "]; no se toman sus pedidos"))
        << Log();

    // The holder answers what arrives; then, held still, it takes nothing,
    // and neither does the first client.
    DropFile(in + "/otro.xml", SampleRequest());
    ASSERT_TRUE(WaitFor([&] { return Exists(otherOut + "/otro.xml"); })) << ReadFile(otherLog);
    holder.Signal(SIGSTOP);
    DropFile(in + "/primero.xml", SampleRequest());
    std::this_thread::sleep_for(1s);  // several passes of the first client (-T 200)
    EXPECT_TRUE(Exists(in + "/primero.xml"));
    EXPECT_FALSE(Exists(out + "/primero.xml"));

    holder.Signal(SIGKILL);
    ASSERT_EQ(holder.Wait(10s), -SIGKILL);
    ASSERT_TRUE(WaitForResponse("primero.xml")) << Log();
    StopClient();
    EXPECT_TRUE(WaitForLog("Quelmarin_Process directorio de entrada [" + FILE_DisplayPath(in) +
                           "] bloqueado por este cliente; se toman sus pedidos"));
    EXPECT_FALSE(Exists(out + "/otro.xml"));
    EXPECT_FALSE(Exists(otherOut + "/primero.xml"));
    EXPECT_EQ(Requests(gateway).size(), 2u);
    EXPECT_EQ(Count(Log(), "otro cliente (PID "), 1u) << Log();
#endif
}

// A client killed in the middle of a rewrite leaves its temporary file; the
// next start removes it, and only the files of processes no longer running.
TEST_F(ClientQueue, KilledClientsTemporaryFilesAreRemovedAtTheNextStart) {
    Start(Args(DeadAddress(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Inicializado con parametros: ")) << Log();
    const std::string killed = std::to_string(client->pid());
    client->Signal(SIGKILL);
    ASSERT_EQ(client->Wait(10s), -SIGKILL);
    const std::string own = std::to_string(FILE_ProcessId());  // still running
    const std::vector<std::string> staleNames = {"nroaut.txt.tmp." + killed + ".0",
                                                 "r.xml.tmp." + killed + ".3",
                                                 "0000000001-r.xml.tmp." + killed + ".2"};
    std::filesystem::create_directory(dir.sub("quelmarin-pendientes"));
    const std::vector<std::string> stale = {dir.sub(staleNames[0]), out + "/" + staleNames[1],
                                            dir.sub("quelmarin-pendientes/" + staleNames[2])};
    const std::vector<std::string> kept = {dir.sub("anio.txt.tmp." + own + ".1"),
                                           out + "/r.xml.tmp.x.1", out + "/r.xml.tmp"};
    for (const std::string& path : stale) {
        WriteFile(path, "7\n");
    }
    for (const std::string& path : kept) {
        WriteFile(path, "7\n");
    }

    std::filesystem::remove(logPath);
    Start(Args(DeadAddress(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Inicializado con parametros: ")) << Log();
    StopClient();
    for (size_t i = 0; i < stale.size(); ++i) {
        EXPECT_FALSE(Exists(stale[i])) << stale[i];
        EXPECT_NE(Log().find(staleNames[i] + "] de un proceso terminado\n"), std::string::npos)
            << Log();
    }
    EXPECT_EQ(Count(Log(), "\tWARNING\tQuelmarin_Main borrado archivo temporal ["), 3u);
    for (const std::string& path : kept) {
        EXPECT_TRUE(Exists(path)) << path;
    }
}

#ifndef _WIN32
// A stop during a slow forwarding ends it after the record in flight: the
// client exits within one answer time-out, and what the gateway accepted has
// left the queue, so that nothing is sent twice after the restart.
TEST_F(ClientQueue, StopDuringASlowForwardingEndsAfterTheRecordInFlight) {
    std::string queued;
    for (int n = 1; n <= 5; ++n) {
        queued +=
            "|G99=000020|G04=" + std::to_string(n) + "|G52=G2026000000" + std::to_string(n) + "|\n";
    }
    WriteFile(queuePath, queued);
    Gateway gateway(dir, "approve", {"--delay", "1500"});
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(),
               {"-p", "3600", "-P", "0", "-R", "3", "-T", "50"}));
    ASSERT_TRUE(WaitFor([&] { return !Requests(gateway).empty(); }, 10s)) << Log();
    const auto asked = Clock::now();
    client->Signal(SIGTERM);
    EXPECT_EQ(client->Wait(10s), 0) << Log();
    EXPECT_LT(Clock::now() - asked, 3500ms);  // the record in flight, then out
    const size_t sent = Requests(gateway).size();
    EXPECT_LE(sent, 2u);
    // Each record sent was accepted and left the queue; the rest wait.
    EXPECT_EQ(Count(ReadFile(queuePath), "\n"), 5 - sent) << ReadFile(queuePath);
    EXPECT_EQ(Count(ReadFile(dir.sub("trxautorespvalid.txt")), "\n"), sent);
}
#endif

#ifndef _WIN32
// The loop's intervals run on the steady clock: the wall clock set back an
// hour, or on a day, holds up neither the keep-alive messages nor the
// forwarding. The wall clock is stepped with libfaketime (package faketime),
// the monotonic clock left alone, as a real step of the system clock does.
TEST_F(ClientQueue, WallClockStepsChangeNoInterval) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "libfaketime cannot be preloaded ahead of the sanitizer runtime";
#endif
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!Exists(faketime)) {
        GTEST_SKIP() << faketime << " missing (package faketime)";
    }
    WriteFile(queuePath, "|G99=000020|G04=1|G52=G20260000001|\n");
    Gateway gateway(dir, "refuse");  // the record stays queued: forwarded again and again
    const std::string offset = dir.sub("faketime-offset");
    WriteFile(offset, "+0\n");
    std::vector<std::string> args = {"/usr/bin/env", "LD_PRELOAD=" + faketime,
                                     "FAKETIME_TIMESTAMP_FILE=" + offset, "FAKETIME_NO_CACHE=1",
                                     "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    const std::vector<std::string> client =
        Args(gateway.address(), DeadAddress(), DeadAddress(), {"-p", "1", "-P", "2", "-T", "50"});
    args.insert(args.end(), client.begin(), client.end());
    Start(args);
    // Keep-alive messages, and forwarding packets.
    auto counts = [&] {
        std::pair<size_t, size_t> sent{0, 0};
        for (const Gateway::Packet& packet : gateway.Packets()) {
            ++(packet.type == 0 ? sent.first : sent.second);
        }
        return sent;
    };
    ASSERT_TRUE(WaitFor([&] { return counts().first >= 1 && counts().second >= 1; }, 10s)) << Log();
    for (const char* step : {"-3600", "+86400"}) {
        SCOPED_TRACE(step);
        WriteFile(offset, std::string(step) + "\n");
        const auto before = counts();
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto now = counts();
                return now.first >= before.first + 2 && now.second >= before.second + 1;
            },
            10s))
            << Log();
    }
    StopClient();
}
#endif

}  // namespace
}  // namespace e2e
