#include "workdir/counters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file/file.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

class Counters : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string work = dir.path();
    std::string path = dir / kCountersFileName;
};

// What one run counted, a second run takes up and goes on counting from.
TEST_F(Counters, CountsSurviveARestart) {
    {
        ClientCounters counters;
        counters.Load(work, "QM01");
        counters.CountRequest(RequestOutcome::Accepted);
        counters.CountRequest(RequestOutcome::Accepted);
        counters.CountRequest(RequestOutcome::Refused);
        counters.CountRequest(RequestOutcome::TimedOut);
        counters.CountRequest(RequestOutcome::Error);
        counters.NumberGiven("G20260000001", 1767225000);
        counters.CountRequest(RequestOutcome::OwnNumber);
        counters.NumberGiven("G20260000002", 1767225100);
        counters.Forwarded();
        counters.ForwardAnswered("G20260000001", true, 1767225600);
        counters.Forwarded();
        counters.ForwardAnswered("G20260000002", false, 1767225601);
        counters.GatewayFailed();
        ASSERT_TRUE(counters.Unsaved());
        ASSERT_EQ(counters.Save(), 0);
        EXPECT_FALSE(counters.Unsaved());
    }
    ClientCounters again;
    again.Load(work, "QM01");
    const CounterValues& v = again.Values();
    EXPECT_EQ(v.client, "QM01");
    EXPECT_EQ(v.accepted, 2);
    EXPECT_EQ(v.refused, 1);
    EXPECT_EQ(v.timedOut, 1);
    EXPECT_EQ(v.ownNumber, 1);
    EXPECT_EQ(v.errors, 1);
    EXPECT_EQ(v.ownNumbersGiven, 2);
    EXPECT_EQ(v.forwarded, 2);
    EXPECT_EQ(v.forwardAccepted, 1);
    EXPECT_EQ(v.forwardRefused, 1);
    EXPECT_EQ(v.lastGatewayContact, 1767225601);
    EXPECT_EQ(v.gatewayReachable, 0);
    // The accepted record left the queue; the refused one waits on.
    EXPECT_EQ(v.given, (std::map<std::string, int64_t>{{"G20260000002", 1767225100}}));
    EXPECT_FALSE(again.Unsaved());

    again.CountRequest(RequestOutcome::Accepted);
    again.QueueDrained();
    ASSERT_EQ(again.Save(), 0);
    const CounterValues read = COUNTERS_Read(work);
    EXPECT_EQ(read.accepted, 3);
    EXPECT_TRUE(read.given.empty());
}

// A file damaged by hand or by a disk loses the lines it damaged, never the
// rest, and a client that never loaded writes nothing.
TEST_F(Counters, DamagedLinesAreSkipped) {
    WriteTextFile(path,
                  "client\tQM01\n"
                  "requests_accepted\t12\r\n"
                  "requests_refused\t-3\n"
                  "requests_timed_out\t99999999999999999999999\n"
                  "forwarded\t7x\n"
                  "given\tG20260000009\n"
                  "given\tG20260000010\t1767225000\n"
                  "gateway_reachable\t1\n"
                  "something_new\t5\n"
                  "own_numbers_given\t4");
    const CounterValues v = COUNTERS_Read(work);
    EXPECT_EQ(v.client, "QM01");
    EXPECT_EQ(v.accepted, 12);
    EXPECT_EQ(v.refused, 0);
    EXPECT_EQ(v.timedOut, 0);
    EXPECT_EQ(v.forwarded, 0);
    EXPECT_EQ(v.ownNumbersGiven, 4);
    EXPECT_EQ(v.gatewayReachable, 1);
    EXPECT_EQ(v.given, (std::map<std::string, int64_t>{{"G20260000010", 1767225000}}));
    // Told, so that counts that fell are not taken for a fresh start; a
    // figure of a later version is no damage.
    EXPECT_EQ(v.damagedLines, 4u);
    EXPECT_FALSE(v.unreadable);

    const CounterValues none = COUNTERS_Read(dir / "nowhere");
    EXPECT_EQ(none.accepted, 0);
    EXPECT_EQ(none.gatewayReachable, -1);
    EXPECT_EQ(none.damagedLines, 0u);
    EXPECT_FALSE(none.unreadable);
    std::filesystem::create_directories(std::filesystem::path(dir / "blocked") / kCountersFileName);
    EXPECT_TRUE(COUNTERS_Read(dir / "blocked").unreadable);

    ClientCounters unloaded;
    unloaded.CountRequest(RequestOutcome::Accepted);
    EXPECT_EQ(unloaded.Save(), 0);
    EXPECT_EQ(COUNTERS_Read(work).accepted, 12);
}

// Only a change makes a save: a client that counted nothing writes nothing,
// and a gateway still unreachable is no change.
TEST_F(Counters, OnlyChangesAreSaved) {
    ClientCounters counters;
    counters.Load(work, "QM01");
    EXPECT_FALSE(counters.Unsaved());
    ASSERT_EQ(counters.Save(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    const uint64_t changes = counters.Changes();
    counters.GatewayFailed();
    EXPECT_TRUE(counters.Unsaved());
    ASSERT_EQ(counters.Save(), 0);
    counters.GatewayFailed();
    counters.QueueDrained();
    EXPECT_FALSE(counters.Unsaved());
    EXPECT_EQ(counters.Changes(), changes + 1);
    counters.GatewayReached();
    EXPECT_EQ(counters.Values().gatewayReachable, 1);
    EXPECT_EQ(counters.Values().lastGatewayContact, 0);  // a connection, no answer
    EXPECT_TRUE(counters.Unsaved());
    ASSERT_EQ(counters.Save(), 0);
    EXPECT_EQ(COUNTERS_Read(work).client, "QM01");
}

}  // namespace
