// The renewing of the lease records, the same on every platform: a thread
// that wakes every few seconds until the locks are released.
#include "driver/instance_lock.h"

#include <chrono>

#include "driver/lease.h"

void InstanceLock::startRenewing() {
    if (renewer_.joinable()) {
        return;
    }
    stopping_ = false;
    renewer_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(kLeaseRenewSeconds),
                               [this] { return stopping_; })) {
            lock.unlock();
            renewLeases();
            lock.lock();
        }
    });
}

void InstanceLock::stopRenewing() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (renewer_.joinable()) {
        renewer_.join();
    }
}
