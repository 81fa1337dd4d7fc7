// Whether the gateway can be reached, as the client's counts keep it for the
// monitoring: the last call decides.
#include <ctime>

#include "contingency/contingency.h"

GatewayWatch Quelmarin_GatewayWatch(ClientCounters* counters) {
    if (counters == nullptr) {
        return nullptr;
    }
    return [counters](GatewayEvent event) {
        switch (event) {
            case GatewayEvent::Unreachable:
                counters->GatewayFailed();
                break;
            case GatewayEvent::Connected:
                counters->GatewayReached();
                break;
            case GatewayEvent::Answered:
                counters->GatewayAnswered(static_cast<int64_t>(std::time(nullptr)));
                break;
        }
    };
}
