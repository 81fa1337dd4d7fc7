// What the instance lock does the same on every platform: the lease's
// verdict at a take (watching another machine's lease on the monotonic
// clock), the renewing thread and its read-back, and the checks the loop
// asks for.
#include "driver/instance_lock.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "driver/lease.h"
#include "driver/lease_file.h"
#include "file/durable.h"
#include "file/file.h"

namespace {

int64_t calendarNow() {
    return static_cast<int64_t>(time(nullptr));
}

}  // namespace

InstanceLock::InstanceLock(const std::string& machine, const LeaseTiming& timing)
    : machine_(machine), timing_(timing) {}

void InstanceLock::Configure(const std::string& machine, const LeaseTiming& timing) {
    std::lock_guard<std::mutex> lock(mutex_);
    machine_ = machine;
    timing_ = timing;
}

void InstanceLock::ensureHolder() {
    if (holder_.pid == 0) {
        holder_ = Lease_Holder(machine_.empty() ? Lease_MachineId("") : machine_, timing_);
    }
}

InstanceLock::Result InstanceLock::judgeLease(const std::string& directory, const std::string& key,
                                              long* holderPid, bool takenFromUs) {
    std::optional<std::string> text = LeaseFile_Read(directory);
    if (text && !Lease_Parse(*text)) {
        // Read while another machine's client rewrote it, or left damaged
        // (a power cut): looked at once more before it counts as damaged.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = LeaseFile_Read(directory);
    }
    LeaseVerdict verdict = Lease_Judge(text, holder_, FILE_ProcessRunning);
    if (verdict == LeaseVerdict::Free && takenFromUs && text) {
        // A lease naming this machine and a PID that does not run here took
        // this client's place while it ran: a clone of this machine (same
        // machine id, same PID namespace), not a client gone. Taken back at
        // once, the two would hand the directory back and forth.
        const std::optional<LeaseRecord> record = Lease_Parse(*text);
        if (record && !record->released && !Lease_IsOurs(*record, holder_)) {
            verdict = LeaseVerdict::Watch;
        }
    }
    if (verdict == LeaseVerdict::Free) {
        watches_.erase(key);
        return Result::Taken;
    }
    const std::optional<LeaseRecord> record = Lease_Parse(*text);
    *holderPid = record ? record->pid : 0;
    detail_ = Lease_DescribeText(*text);
    switch (watches_[key].See(*text, LeaseWatch::Clock::now(), LeaseWatch_Window(*text, timing_))) {
        case LeaseWatch::Outcome::Alive:
            return Result::HeldElsewhere;
        case LeaseWatch::Outcome::Undecided:
            return Result::Watching;
        case LeaseWatch::Outcome::Gone:
            watches_.erase(key);
            return Result::Taken;
    }
    return Result::Watching;
}

std::string InstanceLock::writeOwnLease(Held& held, bool released) {
    LeaseRecord record = Lease_Own(holder_, held.renewals + 1, calendarNow());
    record.released = released;
    std::string problem = LeaseFile_Write(held.directory, Lease_Format(record));
    if (problem.empty()) {
        ++held.renewals;
    }
    return problem;
}

bool InstanceLock::verifyLease(Held& held) {
    if (held.leaseLost) {
        return false;
    }
    const std::optional<std::string> text = LeaseFile_Read(held.directory);
    const std::optional<LeaseRecord> record =
        text ? Lease_Parse(*text) : std::optional<LeaseRecord>();
    if (record && Lease_IsOurs(*record, holder_) && !record->released) {
        return true;
    }
    held.leaseLost = true;
    held.lossReported = false;
    std::error_code missing;
    const bool there = std::filesystem::exists(std::filesystem::symlink_status(
        FILE_JoinPath({held.directory, kInstanceLeaseName}), missing));
    held.lossDetail = !text && there ? "its lease is no file that can be read"
                      : !text        ? "its lease was deleted"
                      : !record      ? "its lease was damaged"
                                     : "its lease now names " + Lease_Describe(*record);
    return false;
}

InstanceLock::Result InstanceLock::TakeWatching(
    const std::string& directory, long* holderPid, int* error,
    const std::function<void(const std::string& detail)>& watching) {
    bool said = false;
    for (;;) {
        const Result result = Take(directory, holderPid, error);
        if (result != Result::Watching) {
            return result;
        }
        if (!said && watching) {
            watching(detail_);
            said = true;
        }
        // Often enough to see a live holder's next renewal at once.
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(timing_.renew / 4, std::chrono::seconds(1)));
    }
}

bool InstanceLock::Holds(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Held& held : held_) {
        if (held.directory == directory) {
            return true;
        }
    }
    return false;
}

std::vector<InstanceLock::Loss> InstanceLock::CheckLeases() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Loss> lost;
    for (Held& held : held_) {
        if (!held.leaseLost && inPlace(held)) {
            verifyLease(held);
        }
        if (held.leaseLost && !held.lossReported) {
            held.lossReported = true;
            lost.push_back({held.directory, held.lossDetail});
        }
    }
    return lost;
}

void InstanceLock::renewLeases() {
    bool trouble = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Held& held : held_) {
            if (held.leaseLost) {
                continue;
            }
            if (!inPlace(held)) {
                trouble = trouble || !held.movedSaid;
                held.movedSaid = true;
                continue;
            }
            held.movedSaid = false;
            // Read back first: a lease another client wrote meanwhile is
            // never written over.
            if (!verifyLease(held)) {
                trouble = true;
                continue;
            }
            const std::string problem = writeOwnLease(held);
            const auto now = std::chrono::steady_clock::now();
            if (problem.empty()) {
                held.failingSince.reset();
            } else if (!held.failingSince) {
                held.failingSince = now;
            } else if (now - *held.failingSince >= timing_.life / 2) {
                // A lease that stops changing is taken over once left so for
                // its life: its holder stops well before, rather than serve
                // beside the client that takes it.
                held.leaseLost = true;
                held.lossReported = false;
                held.lossDetail = "its lease could not be renewed for " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     now - *held.failingSince)
                                                     .count()) +
                                  " s (" + problem + ")";
                trouble = true;
            }
        }
    }
    if (trouble && onTrouble_) {
        onTrouble_();
    }
}

void InstanceLock::startRenewing() {
    if (renewer_.joinable()) {
        return;
    }
    stopping_ = false;
    renewer_ = std::thread([this] {
#ifndef _WIN32
        // Signals are the loop's: one delivered here would not end its wait.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, timing_.renew, [this] { return stopping_; })) {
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

void LeaseFile_Probe(const std::string& directory, std::chrono::milliseconds watch,
                     const LeaseTiming& timing, InstanceLockProbe& probe) {
    std::optional<std::string> text = LeaseFile_Read(directory);
    // This machine and PID namespace as a holder writes them: a lease left
    // here by a process that no longer runs is free at once.
    const LeaseHolder self = Lease_Holder(Lease_MachineId(""), timing);
    if (Lease_Judge(text, self, FILE_ProcessRunning) == LeaseVerdict::Free) {
        return;
    }
    auto fill = [&](const std::string& seen) {
        probe.held = true;
        if (const std::optional<LeaseRecord> record = Lease_Parse(seen)) {
            probe.pid = record->pid;
            probe.host = record->host;
        }
    };
    if (watch.count() <= 0) {
        fill(*text);  // not watched: it may well run
        return;
    }
    // Seen changing within its renewal period, or (when the reader can wait
    // that long) within its life, it runs.
    const auto deadline =
        LeaseWatch::Clock::now() + std::min(watch, LeaseWatch_Window(*text, timing));
    LeaseWatch seen;
    seen.See(*text, LeaseWatch::Clock::now(), watch);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = LeaseFile_Read(directory);
        if (!text) {
            return;
        }
        if (seen.See(*text, LeaseWatch::Clock::now(), watch) == LeaseWatch::Outcome::Alive) {
            fill(*text);
            return;
        }
    } while (LeaseWatch::Clock::now() < deadline);
    probe.unchanged = true;
    fill(*text);
    probe.held = false;
}
