// The outage and its file (see the header). The file holds two lines:
// "since=<seconds>" and "reported=<0|1>".
#include "driver/gateway_outage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "file/durable.h"
#include "log/event_log.h"
#include "log/log.h"

// Must run before the first Failed or Reached, which use the path and the start set here. A steady
// clock does not carry over a restart, so the start is rebuilt from the wall clock.
void GatewayOutage::Keep(std::string path, std::time_t wallNow, Clock::time_point now) {
    path_ = std::move(path);
    std::ifstream in(path_, std::ios::binary);
    // -1 stands for "no start found": a missing file or one without a "since=" line leaves the
    // object with no outage.
    long long since = -1;
    int reported = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("since=", 0) == 0) {
            since = std::strtoll(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("reported=", 0) == 0) {
            reported = std::atoi(line.c_str() + 9);
        }
    }
    if (since < 0) {
        return;
    }
    // With since=1700000000 and a wall clock of 1700000600, elapsed is 600 and since_ lies 600
    // seconds before `now`, so the next miss already meets the ten-minute threshold.
    const long long elapsed = wallNow > since ? static_cast<long long>(wallNow) - since : 0;
    since_ = now - std::chrono::seconds(elapsed);
    sinceWall_ = static_cast<std::time_t>(since);
    reported_ = reported == 1;
}

void GatewayOutage::Failed(Clock::time_point now, std::time_t wallNow) {
    if (!since_) {
        since_ = now;
        sinceWall_ = wallNow;
        save();
    }
    if (!reported_ && now - *since_ >= kThreshold) {
        // Marked and saved before the event is written, so a restart right after it does not
        // report the same outage twice.
        reported_ = true;
        save();
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *since_);
        EVENT_Report(EventId::GatewayUnreachable,
                     "no gateway reached for %lld minutes; the client answers by itself and "
                     "queues the requests for forwarding",
                     static_cast<long long>(minutes.count()));
    }
}

void GatewayOutage::Reached() {
    // Without an outage there is no file to remove, so repeated contacts skip the unlink. A file
    // already gone is no reason for a warning.
    if (since_ && !path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process borrando archivo [%s]: %s", path_.c_str(),
                  strerror(errno));
    }
    since_.reset();
    reported_ = false;
}

void GatewayOutage::save() const {
    if (path_.empty()) {
        return;
    }
    const std::string record = "since=" + std::to_string(static_cast<long long>(sinceWall_)) +
                               "\nreported=" + (reported_ ? "1" : "0") + "\n";
    if (FILE_WriteWhole(path_, record) != 0) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process grabando archivo [%s]: %s", path_.c_str(),
                  strerror(errno));
    }
}
