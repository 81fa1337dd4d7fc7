// How long the gateway has been out of reach, for the event log: an
// administrator is told once per outage when no gateway has been reached for
// longer than the threshold, not on every request. Every contact counts: a
// request the gateway answered, a keep-alive it took, a forwarded record it
// answered; so does every miss (no gateway accepted the connection). A
// contact ends the outage.
//
// The outage outlives a restart: its start (wall-clock seconds, this
// machine's own clock) and whether it was reported are kept in
// "quelmarin.singateway" of the working directory from the first miss after
// a contact until the next contact, which removes the file. It is written
// only at those moments, whole (temporary file, rename); a start that cannot
// read it counts from its own first miss. A start time in the future (the
// clock set back) counts from now.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

class GatewayOutage {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kThreshold = std::chrono::minutes(10);

    // At start-up: keep the outage in `path` from now on, and take up the
    // one an earlier run left there.
    void Keep(std::string path, std::time_t wallNow = std::time(nullptr),
              Clock::time_point now = Clock::now());
    // No gateway could be reached at `now`.
    void Failed(Clock::time_point now = Clock::now(), std::time_t wallNow = std::time(nullptr));
    // A gateway was reached.
    void Reached();

  private:
    void save() const;

    std::string path_;
    std::optional<Clock::time_point> since_;
    std::time_t sinceWall_ = 0;
    bool reported_ = false;
};
