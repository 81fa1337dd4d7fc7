// The named lock on a private name per test, so that parallel test runs and
// the connection module's own "trxsock.mutex" never contend with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "socket/named_mutex.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Checks the named lock through creation, contention between threads, a timed wait and the death
// of a holding process. SetUp creates the lock before each test body, since constructing a
// NamedMutex only opens an existing one, and TearDown removes its name. Contenders each construct
// their own NamedMutex, because an object that already holds the lock answers a second Lock with
// Failed instead of waiting.
class NamedMutexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = "quelmarin-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(NamedMutex::Create(name_.c_str()));
    }
    void TearDown() override { NamedMutex::Remove(name_.c_str()); }
    std::string name_;
};

TEST_F(NamedMutexTest, OpensOnlyWhatWasCreated) {
    EXPECT_TRUE(NamedMutex(name_.c_str()).IsOpen());
    EXPECT_TRUE(NamedMutex::Create(name_.c_str()));  // a second creator shares it
    EXPECT_FALSE(NamedMutex((name_ + "-missing").c_str()).IsOpen());
}

TEST_F(NamedMutexTest, SerialisesTwoThreads) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long long counter = 0;  // guarded by the lock alone
    auto worker = [&] {
        NamedMutex mutex(name_.c_str());
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(mutex.Lock(milliseconds(1000)), NamedMutex::Wait::Acquired);
            // fetch_add returns the count before the increment: 0 when alone, 1 when the other
            // thread is inside, which adds one overlap.
            overlaps += inside.fetch_add(1) != 0;
            counter = counter + 1;
            inside.fetch_sub(1);
            mutex.Unlock();
        }
    };
    std::thread first(worker);
    std::thread second(worker);
    first.join();
    second.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Two workers of 2000 rounds each; an update lost to a race would leave less than 4000.
    EXPECT_EQ(counter, 4000);
}

TEST_F(NamedMutexTest, WaitEndsAtItsTimeOutWhileAnotherThreadHoldsIt) {
    NamedMutex holder(name_.c_str());
    ASSERT_EQ(holder.Lock(milliseconds(1000)), NamedMutex::Wait::Acquired);
    NamedMutex::Wait wait = NamedMutex::Wait::Acquired;
    long long waitedMs = 0;
    std::thread other([&] {
        NamedMutex mutex(name_.c_str());
        const Clock::time_point start = Clock::now();
        wait = mutex.Lock(milliseconds(150));
        waitedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    });
    // The join orders the thread's writes to wait and waitedMs before the reads below.
    other.join();
    EXPECT_EQ(wait, NamedMutex::Wait::TimedOut);
    EXPECT_GE(waitedMs, 140);
    EXPECT_LE(waitedMs, 1000);
}

TEST_F(NamedMutexTest, AHolderKilledWhileHoldingItHandsItOver) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedMutex mutex(name_.c_str());
        const char byte = mutex.Lock(milliseconds(1000)) == NamedMutex::Wait::Acquired ? '1' : '0';
        (void)!write(ready[1], &byte, 1);
        // Keeps the child alive as holder until SIGKILL, so neither Unlock nor the destructor
        // releases the lock.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file
    // instead of a read that blocks forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, '1');

    NamedMutex mutex(name_.c_str());
    EXPECT_EQ(mutex.Lock(milliseconds(50)), NamedMutex::Wait::TimedOut);  // held, alive
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mutex.Lock(milliseconds(1000)), NamedMutex::Wait::AcquiredAbandoned);
    mutex.Unlock();
    // The abandoned state is reported once: Lock marked the mutex consistent, so after Unlock it
    // is acquired normally.
    EXPECT_EQ(mutex.Lock(milliseconds(1000)), NamedMutex::Wait::Acquired);
}

}  // namespace
