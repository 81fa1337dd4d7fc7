// How long the gateway has been out of reach, for the event log: an
// administrator is told once per outage when requests have been answered by
// the client itself (and queued) for longer than the threshold, not on every
// request. A request the gateway answers ends the outage.
#pragma once

#include <chrono>
#include <optional>

class GatewayOutage {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kThreshold = std::chrono::minutes(10);

    // No gateway could be reached for a request at `now`.
    void Failed(Clock::time_point now = Clock::now());
    // A gateway answered.
    void Reached() {
        since_.reset();
        reported_ = false;
    }

  private:
    std::optional<Clock::time_point> since_;
    bool reported_ = false;
};
