// A lock known by name to every process of the machine, standing in for a
// Windows named mutex ("trxsock.mutex") in the connection module's
// multithreaded mode.
//
// Invariants: every wait is bounded by the caller's time-out; a holder that
// dies while holding the lock never blocks the others for good (the next
// waiter takes the lock over and is told so); the lock is owned by a thread,
// so the thread that locked it is the one that unlocks it.
#pragma once

#include <chrono>

class NamedMutex {
  public:
    enum class Wait {
        Acquired,
        // Acquired after its holder died while holding it (Windows calls such
        // a mutex abandoned). The caller owns the lock and must unlock it.
        AcquiredAbandoned,
        TimedOut,
        Failed,
    };

    // Creates the lock under `name` unless a process already has, and leaves
    // it ready for use. False (errno set) when it can be neither created nor
    // opened.
    static bool Create(const char* name);

    // Opens the lock created under `name`; check IsOpen() afterwards.
    explicit NamedMutex(const char* name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool IsOpen() const { return shared_ != nullptr; }

    Wait Lock(std::chrono::milliseconds timeout);
    // Releases a lock this thread holds; does nothing otherwise.
    void Unlock();

    // Removes the name (processes that have it open keep their lock). For
    // tests and tools that created a private lock.
    static void Remove(const char* name);

  private:
    struct Shared;
    Shared* shared_ = nullptr;
    bool held_ = false;
};
