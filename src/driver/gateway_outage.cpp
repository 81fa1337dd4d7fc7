#include "driver/gateway_outage.h"

#include "log/event_log.h"

void GatewayOutage::Failed(Clock::time_point now) {
    if (!since_) {
        since_ = now;
    }
    if (!reported_ && now - *since_ >= kThreshold) {
        reported_ = true;
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *since_);
        EVENT_Report(EventId::GatewayUnreachable,
                     "no gateway reached for %lld minutes; the client answers by itself and "
                     "queues the requests for forwarding",
                     static_cast<long long>(minutes.count()));
    }
}
