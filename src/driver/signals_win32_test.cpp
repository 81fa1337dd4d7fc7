// The console control handler, called the way Windows calls it on a thread
// of its own.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "driver/signals.h"
#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;

class ConsoleControl : public ::testing::Test {
  protected:
    void SetUp() override { Quelmarin_ClearSignalRequests(); }
    void TearDown() override {
        Quelmarin_RestoreSignals();
        Quelmarin_ClearSignalRequests();
    }
};

TEST_F(ConsoleControl, StopEventsAskToStopAndLogOffDoesNot) {
    struct Case {
        const char* name;
        DWORD event;
        bool handled;
        int stopSignal;
    };
    const Case cases[] = {
        {"Ctrl+C", CTRL_C_EVENT, true, SIGINT},
        {"Ctrl+Break", CTRL_BREAK_EVENT, true, SIGTERM},
        // Sent to console programs a service started whenever any user
        // logs off: handled, so that Windows does not end the client.
        {"log-off", CTRL_LOGOFF_EVENT, true, 0},
        {"unknown", 99, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quelmarin_ClearSignalRequests();
        EXPECT_EQ(Quelmarin_ConsoleControl(c.event), c.handled);
        EXPECT_EQ(Quelmarin_StopSignal(), c.stopSignal);
    }
}

// Windows ends the process when the handler for a close or shutdown returns:
// it must hold on until the loop has finished the request in hand and shut
// down, and no longer.
TEST_F(ConsoleControl, CloseAndShutdownWaitForTheLoopToShutDown) {
    for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        Quelmarin_ClearSignalRequests();
        Quelmarin_InstallSignals();
        std::atomic<bool> returned{false};
        std::thread handler([&] {
            EXPECT_TRUE(Quelmarin_ConsoleControl(event));
            returned = true;
        });
        ASSERT_TRUE(e2e::WaitFor([] { return Quelmarin_StopSignal() == SIGTERM; }));
        // The request ends the loop's wait at once.
        const auto start = std::chrono::steady_clock::now();
        Quelmarin_Sleep(60000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_FALSE(returned);  // the loop has not shut down yet
        Quelmarin_RestoreSignals();
        handler.join();
        EXPECT_TRUE(returned);
    }
}

}  // namespace
