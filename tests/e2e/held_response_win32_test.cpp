// The pharmacy application reading the previous response, holding it open
// without sharing, when the answer to the next request of the same name
// comes back: the answer waits in the working directory, the old response
// untouched, and is written once the application has let go and taken the
// old one. The request is sent once.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/client_fixture.h"

namespace e2e {
namespace {

TEST_F(ClientExchange, ResponseHeldOpenByAReaderIsDeliveredOnceItLetsGo) {
    Gateway gateway(dir);
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitFor([&] { return Exists(logPath); }));
    WriteFile(out + "/r.xml", "the previous response");
    const std::string holderOutput = dir.sub("hold.out");
    Process holder({QUELMARIN_HOLD_FILE_BIN, out + "\\r.xml", "6"}, "", holderOutput);
    ASSERT_TRUE(WaitFor([&] { return ReadConsole(holderOutput) == "held\n"; }));

    DropFile(in + "/r.xml", SampleRequest());
    ASSERT_TRUE(WaitFor(
        [&] {
            return Log().find("respuesta de [r.xml] guardada en pendientes [") != std::string::npos;
        },
        20s))
        << Log();
    EXPECT_EQ(Requests(gateway).size(), 1u);
    // Why, in the words of what happened: the application has not taken the
    // previous response.
    const size_t kept = Log().find("respuesta de [r.xml] guardada en pendientes [");
    const std::string line = Log().substr(kept, Log().find('\n', kept) - kept);
    EXPECT_NE(line.find("]: la aplicacion aun no tomo la respuesta anterior de ese nombre"),
              std::string::npos)
        << line;

    EXPECT_EQ(holder.Wait(20s), 0);
    EXPECT_EQ(ReadFile(out + "/r.xml"), "the previous response");
    std::remove((out + "/r.xml").c_str());
    ASSERT_TRUE(WaitForResponse("r.xml")) << Log();
    EXPECT_NE(Response("r.xml").find("<NroReferencia>GW"), std::string::npos) << Response("r.xml");
    EXPECT_TRUE(WaitFor([&] { return Log().find("-r.xml] entregada en [") != std::string::npos; }))
        << Log();
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 1u);
}

}  // namespace
}  // namespace e2e
