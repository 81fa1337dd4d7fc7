#include "driver/gateway_outage.h"

#include <gtest/gtest.h>

#include "log/event_log_test_support.h"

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

}  // namespace
