// Tells the service manager how the client is doing (systemd's notification
// protocol: text datagrams to the socket named by NOTIFY_SOCKET): ready,
// stopping, a status line, and the watchdog's "still moving". With no
// NOTIFY_SOCKET, and on Windows, it does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class ServiceNotifier {
  public:
    ServiceNotifier() = default;
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Reads NOTIFY_SOCKET (a path, or an abstract name starting with "@"),
    // WATCHDOG_USEC and WATCHDOG_PID from the environment. Until then, and
    // when the environment names no socket, every call does nothing.
    void Open();
    bool Active() const { return fd_ >= 0; }

    // Sends one message ("READY=1", "STATUS=...", ...); false when it was
    // not sent.
    bool Send(std::string_view message);

    // Sends WATCHDOG=1 when a third of the watchdog period has passed since
    // the last one; returns when the next one is due, nothing without a
    // watchdog. Waits must end by then.
    std::optional<std::chrono::steady_clock::time_point> FeedWatchdog(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  private:
    int fd_ = -1;
    std::string address_;  // the socket's name; a leading '\0' for an abstract one
    std::chrono::microseconds watchdogPeriod_{0};
    std::optional<std::chrono::steady_clock::time_point> lastFed_;
};
