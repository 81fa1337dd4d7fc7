// Windows has no service manager of this kind: the notifier does nothing.
#include "driver/service_notify.h"

ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::Open() {}

bool ServiceNotifier::Send(std::string_view) {
    return false;
}

std::optional<std::chrono::steady_clock::time_point> ServiceNotifier::FeedWatchdog(
    std::chrono::steady_clock::time_point) {
    return std::nullopt;
}
