#include "driver/gateway_outage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/event_log_test_support.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// One entry per outage, once it has lasted the threshold; a reached gateway
// starts the count over.
TEST(GatewayOutage, ReportsOncePerOutageLongerThanTheThreshold) {
    RecordedEvents events;
    GatewayOutage outage;
    const auto start = GatewayOutage::Clock::time_point{} + 1h;
    outage.Failed(start);
    outage.Failed(start + GatewayOutage::kThreshold - 1s);
    EXPECT_TRUE(events.entries.empty());
    outage.Failed(start + GatewayOutage::kThreshold);
    outage.Failed(start + GatewayOutage::kThreshold + 5min);
    ASSERT_EQ(events.Of(EventId::GatewayUnreachable).size(), 1u);
    EXPECT_NE(events.entries[0].text.find("10 minutes"), std::string::npos)
        << events.entries[0].text;

    outage.Reached();
    const auto later = start + 2h;
    outage.Failed(later);
    outage.Failed(later + GatewayOutage::kThreshold - 1s);
    EXPECT_EQ(events.entries.size(), 1u);
    outage.Failed(later + GatewayOutage::kThreshold);
    EXPECT_EQ(events.entries.size(), 2u);
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A restart does not start the count over: the outage's start is kept in
// the working directory from the first miss to the next contact, and an
// outage reported before the restart is not reported again.
TEST(GatewayOutage, TheOutageOutlivesARestart) {
    ScratchDir dir;
    const std::string path = dir / "quelmarin.singateway";
    RecordedEvents events;
    const auto start = GatewayOutage::Clock::time_point{} + 1h;
    const std::time_t wallStart = 1700000000;
    {
        GatewayOutage first;
        first.Keep(path, wallStart, start);
        first.Failed(start, wallStart);
        first.Failed(start + 6min, wallStart + 360);
        EXPECT_EQ(Contents(path), "since=1700000000\nreported=0\n");
    }
    // Restarted four minutes later, on a steady clock that began anew.
    const auto restart = GatewayOutage::Clock::time_point{} + 5s;
    GatewayOutage second;
    second.Keep(path, wallStart + 600, restart);
    second.Failed(restart, wallStart + 600);
    ASSERT_EQ(events.Of(EventId::GatewayUnreachable).size(), 1u);
    EXPECT_NE(events.entries[0].text.find("10 minutes"), std::string::npos)
        << events.entries[0].text;
    EXPECT_EQ(Contents(path), "since=1700000000\nreported=1\n");
    {
        GatewayOutage third;
        third.Keep(path, wallStart + 3600, restart);
        third.Failed(restart + 1min, wallStart + 3660);
        EXPECT_EQ(events.entries.size(), 1u);  // once per outage
        third.Reached();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // Without the file a start counts from its own first miss; a start time
    // in the future (the clock set back) counts from now.
    {
        std::ofstream(path) << "since=1800000000\nreported=0\n";
        GatewayOutage fourth;
        fourth.Keep(path, wallStart, restart);
        fourth.Failed(restart + GatewayOutage::kThreshold - 1s, wallStart + 599);
        EXPECT_EQ(events.entries.size(), 1u);
        fourth.Failed(restart + GatewayOutage::kThreshold, wallStart + 600);
        EXPECT_EQ(events.entries.size(), 2u);
    }
}

}  // namespace
