// The running client's metrics file (--metrics-file) through a gateway
// outage and its recovery: its counts and gauges move as the requests do,
// its counts survive a restart, and whoever reads it while it is replaced
// reads a whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/harness.h"
#include "promtool.h"

namespace e2e {
namespace {

// The value of the first sample of `name` whose labels hold `label`
// (outcome="accepted"), or -1 when there is none.
long long Value(const std::string& text, const std::string& name, const std::string& label = "") {
    for (size_t at = text.find("\n" + name + "{"); at != std::string::npos;
         at = text.find("\n" + name + "{", at + 1)) {
        const size_t end = text.find('\n', at + 1);
        const std::string line = text.substr(at + 1, end - at - 1);
        if (label.empty() || line.find(label) != std::string::npos) {
            return std::atoll(line.substr(line.rfind(' ') + 1).c_str());
        }
    }
    return -1;
}

// A file as the client writes it whole: every family, then "# EOF".
bool Whole(const std::string& text) {
    return text.rfind("# HELP quelmarin_build_info ", 0) == 0 && text.size() > 7 &&
           text.compare(text.size() - 7, 7, "\n# EOF\n") == 0 &&
           Count(text, "\n# TYPE quelmarin_") == 19;
}

#ifdef _WIN32
constexpr bool kReadMayBeRefused = true;
#else
constexpr bool kReadMayBeRefused = false;
#endif

class ClientMetricsFile : public ClientExchange {
  protected:
    void TearDown() override {
        stopReading = true;
        if (reader.joinable()) {
            reader.join();
        }
    }
    // Reads the file over and over while the client replaces it.
    void StartReading() {
        reader = std::thread([this] {
            bool seen = false;
            while (!stopReading) {
                const std::string text = ReadFile(metrics);
                if (text.empty()) {
                    // Renamed over, never removed: once there, always there
                    // (on Windows a reader may be refused while it is renamed).
                    if (seen && !kReadMayBeRefused) {
                        ++torn;
                    }
                    continue;
                }
                seen = true;
                ++reads;
                if (!Whole(text)) {
                    ++torn;
                    tornText = text;
                }
                if (kReadMayBeRefused) {
                    // A reader holding the file keeps Windows from renaming
                    // over it: read as a collector does, now and then.
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
    }
    std::string Metrics() const { return ReadFile(metrics); }
    // Until the file shows `name` (with `label`) at `value` or more.
    bool WaitForValue(const std::string& name, const std::string& label, long long value) {
        return WaitFor([&] { return Value(Metrics(), name, label) >= value; }, 30s);
    }

    std::string metrics = dir.sub("quelmarin.prom");
    std::thread reader;
    std::atomic<bool> stopReading{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::string tornText;
};

TEST_F(ClientMetricsFile, FollowsRequestsThroughAnOutageAndItsRecovery) {
    const int port = UnusedPort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> args =
        Args(address, DeadAddress(), DeadAddress(),
             {"-p", "3600", "-P", "1", "--metrics-file", metrics});
    Start(args);
    StartReading();
    ASSERT_TRUE(WaitForValue("quelmarin_client_up", "", 1)) << Log();
    std::string text = Metrics();
    EXPECT_EQ(Value(text, "quelmarin_own_numbers_total"), 0) << text;
    EXPECT_EQ(Value(text, "quelmarin_queue_records"), 0) << text;
    EXPECT_NE(text.find(",client=\"CLI1\""), std::string::npos) << text;

    // The gateway is down: each request is answered with the client's own
    // number and queued.
    DropFile(in + "/uno.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("uno.xml")) << Log();
    DropFile(in + "/dos.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("dos.xml")) << Log();
    ASSERT_TRUE(WaitForValue("quelmarin_queue_records", "", 2)) << Metrics();
    text = Metrics();
    EXPECT_EQ(Value(text, "quelmarin_own_numbers_total"), 2) << text;
    EXPECT_EQ(Value(text, "quelmarin_requests_total", "outcome=\"own_number\""), 2) << text;
    EXPECT_EQ(Value(text, "quelmarin_requests_total", "outcome=\"accepted\""), 0) << text;
    EXPECT_EQ(Value(text, "quelmarin_gateway_reachable"), 0) << text;
    EXPECT_GE(Value(text, "quelmarin_own_number_last"), 2) << text;
    EXPECT_EQ(Value(text, "quelmarin_queue_forwarded_total"), 0) << text;
    const long long ageThen = Value(text, "quelmarin_queue_oldest_age_seconds");

    // The queue ages while the gateway stays down.
    DropFile(in + "/tres.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("tres.xml")) << Log();
    ASSERT_TRUE(WaitForValue("quelmarin_queue_records", "", 3)) << Metrics();
    ASSERT_TRUE(WaitForValue("quelmarin_queue_oldest_age_seconds", "", std::max(ageThen + 1, 2LL)))
        << Metrics();
    EXPECT_EQ(Value(Metrics(), "quelmarin_own_numbers_total"), 3);

    // The gateway is back: the queue is forwarded and accepted, and the next
    // request is the gateway's to answer.
    Gateway gateway(dir, "approve", {"--port", std::to_string(port)});
    ASSERT_TRUE(WaitForValue("quelmarin_queue_forward_answers_total", "outcome=\"accepted\"", 3))
        << Metrics() << Log();
    ASSERT_TRUE(WaitFor([&] { return Value(Metrics(), "quelmarin_queue_records") == 0; }, 30s))
        << Metrics();
    text = Metrics();
    EXPECT_EQ(Value(text, "quelmarin_queue_forwarded_total"), 3) << text;
    EXPECT_EQ(Value(text, "quelmarin_queue_forward_answers_total", "outcome=\"refused\""), 0);
    EXPECT_EQ(Value(text, "quelmarin_queue_oldest_age_seconds"), 0) << text;
    EXPECT_EQ(Value(text, "quelmarin_gateway_reachable"), 1) << text;
    EXPECT_GT(Value(text, "quelmarin_gateway_last_contact_timestamp_seconds"), 0) << text;

    DropFile(in + "/cuatro.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("cuatro.xml")) << Log();
    ASSERT_TRUE(WaitForValue("quelmarin_requests_total", "outcome=\"accepted\"", 1)) << Metrics();
    EXPECT_EQ(Value(Metrics(), "quelmarin_own_numbers_total"), 3);

    // A clean stop leaves the file saying so; the counts are taken up by
    // the next run.
    StopClient();
    text = Metrics();
    EXPECT_EQ(Value(text, "quelmarin_client_up"), 0) << text;
    EXPECT_EQ(Value(text, "quelmarin_requests_total", "outcome=\"accepted\""), 1) << text;
    Start(args);
    ASSERT_TRUE(WaitForValue("quelmarin_client_up", "", 1)) << Log();
    text = Metrics();
    EXPECT_EQ(Value(text, "quelmarin_own_numbers_total"), 3) << text;
    EXPECT_EQ(Value(text, "quelmarin_requests_total", "outcome=\"accepted\""), 1) << text;
    EXPECT_EQ(Value(text, "quelmarin_queue_forwarded_total"), 3) << text;
    StopClient();

    stopReading = true;
    reader.join();
    EXPECT_GT(reads, 10);
    EXPECT_EQ(torn, 0) << tornText;
    const PromtoolCheck check = Promtool_CheckMetrics(Metrics());
    EXPECT_TRUE(!check.available || check.passed) << check.output;
}

}  // namespace
}  // namespace e2e
