// The gateway fault matrix: the real client against a gateway that breaks the
// exchange in one way each, with short time-outs. Two requests wait in the
// input directory; both must end in the right response within the time-outs,
// the second proving that the client went on after the fault.
//
// The connectivity test is pointed at a loopback port that accepts
// connections, so the automatic responses carry the flag 1 and their texts
// tell a send failure ("01") from a receive failure ("07").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "contingency/contingency.h"
#include "e2e/reliability.h"

namespace e2e {
namespace {

// Connect and answer time-outs of the client, seconds.
constexpr int kConnectTimeout = 1;
constexpr int kAnswerTimeout = 1;

struct Fault {
    const char* name;
    const char* scenario;  // of the simulator; null: nothing listens
    const char* code;      // of the automatic response; null: the gateway's answer is used
    int answerTimeout = kAnswerTimeout;
};

const Fault kFaults[] = {
    {"ConnectionRefused", nullptr, "01"},
    {"AcceptedThenReset", "accept-reset", "07"},
    {"AcceptedThenClosed", "accept-close", "07"},
    {"NeverAnswers", "silent", "07"},
    // Closed before the length the header announces: a receive failure.
    {"FiveBytes", "short", "07"},
    {"HeaderOnly", "header-only", "03"},
    // The first 4095 bytes are kept; the approval comes first in them.
    {"TenKilobytes", "oversize", nullptr},
    // The Tran is read up to the zero byte, where F52 has not come yet.
    {"ZeroByteBeforeF52", "zero-byte", "03"},
    // Without a header "|F52" is read as the length, which announces far
    // more than comes before the gateway closes: a receive failure.
    {"NoHeader", "no-header", "07"},
    // Still arriving when the answer time-out runs out: a receive failure,
    // not a short answer.
    {"Trickled", "trickle", "07"},
    // The second half 500 ms after the first, as after a lost segment's
    // retransmission: the whole answer is waited for (the time-out leaves
    // room for a loaded machine).
    {"SecondHalfLate", "split-late", nullptr, 3},
    // Half the approval, then a reset: a receive failure. Taking the half
    // (F52 without F99) would write it as a cancellation.
    {"ResetMidway", "reset-midway", "07"},
};

class GatewayFault : public ::testing::TestWithParam<Fault> {};

TEST_P(GatewayFault, EachRequestEndsInTheRightResponseAndTheClientGoesOn) {
    const Fault& fault = GetParam();
    TempDir dir;
    ClientDirs dirs(dir);
    LoopbackListener internet;
    std::unique_ptr<Gateway> gateway;
    ClientOptions options;
    if (fault.scenario != nullptr) {
        gateway = std::make_unique<Gateway>(dir, fault.scenario);
        options.gateway = gateway->address();
    } else {
        options.gateway = "127.0.0.1:" + std::to_string(UnusedPort());
    }
    options.connectivity = internet.address();
    options.connectTimeout = kConnectTimeout;
    options.answerTimeout = fault.answerTimeout;
    DropFile(dirs.in + "/a.xml", RequestDocument(1));
    DropFile(dirs.in + "/b.xml", RequestDocument(2));

    const auto start = std::chrono::steady_clock::now();
    Process client(ClientArgs(dirs, options, dir.sub("client.log")), dirs.work,
                   dir.sub("client.out"));
    // Each request may take a connect and an answer time-out and the
    // connectivity test.
    const auto bound = 2 * std::chrono::seconds(kConnectTimeout + fault.answerTimeout + 1);
    ASSERT_TRUE(WaitFor([&] { return Exists(dirs.out + "/a.xml") && Exists(dirs.out + "/b.xml"); },
                        bound + 10s))
        << ReadFile(dir.sub("client.log"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);

    for (int reference : {1, 2}) {
        const std::string name = reference == 1 ? "a.xml" : "b.xml";
        SCOPED_TRACE(name);
        Response response = ReadResponse(dirs.out + "/" + name);
        ASSERT_TRUE(response.parsed);
        EXPECT_EQ(response.reference, std::to_string(reference));
        if (fault.code != nullptr) {
            EXPECT_TRUE(IsAutomaticNumber(response.answer)) << response.answer;
            EXPECT_EQ(response.answer.substr(0, 1), "G");
            EXPECT_EQ(response.code, "01");  // an automatic response is a rejection ("ND")
            EXPECT_EQ(response.description, Quelmarin_AutoResponseText(fault.code, 1));
        } else {
            // The gateway's reference, as NroReferencia, or as NroReferenciaCancel
            // when the answer was cut before its F99.
            EXPECT_NE(ReadFile(dirs.out + "/" + name).find(">GW0"), std::string::npos);
            EXPECT_EQ(response.code, "00");
        }
    }
    EXPECT_TRUE(RequestFiles(dirs.in).empty());
    EXPECT_EQ(StopClient(client, dirs), 0);
    // Automatic responses are queued, one record each.
    const std::string queue = ReadFile(dirs.work + "/trxautoresp.txt");
    EXPECT_EQ(std::count(queue.begin(), queue.end(), '\n'), fault.code != nullptr ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Matrix, GatewayFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
