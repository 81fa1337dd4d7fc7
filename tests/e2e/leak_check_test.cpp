// A clean run of the whole client: requests answered by the gateway, answered
// automatically while it is down, the queue forwarded once it is back, then a
// stop through the stop file. The client must exit 0 and report nothing on
// its error stream. In the sanitizer build the client carries AddressSanitizer
// and LeakSanitizer, which report any leak or invalid access there at exit
// and change the exit status.
#include <gtest/gtest.h>

#include <string>

#include "e2e/reliability.h"

namespace e2e {
namespace {

TEST(LeakCheck, FullRunExitsCleanlyWithNothingReported) {
    TempDir dir;
    ClientDirs dirs(dir);
    LoopbackListener internet;
    const int port = UnusedPort();
    ClientOptions options;
    options.gateway = "127.0.0.1:" + std::to_string(port);
    options.connectivity = internet.address();
    options.keepAlive = 0;
    options.forwardPeriod = 1;
    Process client(ClientArgs(dirs, options, dir.sub("client.log")), dirs.work,
                   dir.sub("client.out"));

    // Gateway down: automatic responses, queued.
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    DropFile(dirs.in + "/b.xml", RequestDocument(2));
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/b.xml"); }));
    ASSERT_TRUE(Exists(dirs.work + "/trxautoresp.txt"));

    // Gateway up: the next request is answered and the queue forwarded.
    Gateway gateway(dir, "approve", {"--port", std::to_string(port)});
    DropFile(dirs.in + "/c.xml", RequestDocument(3));
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/c.xml"); }));
    EXPECT_TRUE(WaitFor([&] { return !Exists(dirs.work + "/trxautoresp.txt"); }, 15s))
        << ReadFile(dir.sub("client.log"));
    // A file that is no request stays and is answered by nothing.
    DropFile(dirs.in + "/broken.xml", "<MensajeADESFA><unclosed>");

    EXPECT_EQ(StopClient(client, dirs), 0);
    const std::string output = ReadFile(dir.sub("client.out"));
    for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error"}) {
        EXPECT_EQ(output.find(report), std::string::npos) << output;
    }
    EXPECT_EQ(ReadResponse(dirs.out + "/c.xml").answer.substr(0, 2), "GW");
}

}  // namespace
}  // namespace e2e
