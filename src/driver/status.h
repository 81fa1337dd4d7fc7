// The one-off commands support staff run beside a client, on its working
// directory: --status reads the client's files and reports what needs a
// person; --resubmit-interrupted puts an interrupted request back into the
// input directory. Neither starts the processing loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/guards.h"
#include "driver/instance_lock.h"
#include "driver/settings.h"
#include "driver/status_output.h"
#include "recovery/interrupted.h"

// Files in the working directory that other parts of the client keep.

// --status exit codes.
inline constexpr int kStatusAllWell = 0;
inline constexpr int kStatusNeedsAPerson = 1;
inline constexpr int kStatusUnreadable = 2;
// The client is not running while requests wait for it or its unit is
// enabled: as urgent as a directory that cannot be read.
inline constexpr int kStatusClientDown = 2;

// Whether a running client holds the lock file of a directory, looked at
// without taking it for longer than the look and without creating it. A
// lease of another machine is watched for up to `watch` to see whether it
// changes (InstanceLock_Probe).
struct LockProbe {
    bool present = false;         // the lock file exists
    bool held = false;            // a client holds it now
    long pid = 0;                 // the PID written in it, 0 when none can be read
    std::string host;             // the holder's host when it runs on another machine
    bool leaseUnchanged = false;  // not held: another machine's lease did not change
};
LockProbe Quelmarin_ProbeLock(const std::string& directory, std::chrono::milliseconds watch = {},
                              const LeaseTiming& timing = {});

struct WorkDirStatus {
    std::string workDir;  // as shown: absolute where it can be made so
    bool readable = false;
    int64_t now = 0;
    int32_t forwardPeriod = 7200;
    LockProbe lock;

    bool queuePresent = false;
    size_t queueRecords = 0;
    std::string queueOldest;  // authorization numbers, the last G52 of a record
    std::string queueNewest;
    int64_t queueModified = 0;
    bool queueStale = false;  // unchanged for longer than the forwarding period

    size_t validAnswers = 0;  // "trxautorespvalid.txt"
    int64_t validModified = 0;
    struct Answer {
        std::string reference;  // F52
        std::string result;     // F50
    };
    std::vector<Answer> lastAnswers;  // the last few, oldest first
    size_t invalidRecords = 0;        // "trxautorespinvalid.txt"

    std::string year;        // "anio.txt"
    std::string lastNumber;  // "nroaut.txt"

    bool inProgress = false;   // a marker while the client holds the directory
    bool interrupted = false;  // a marker while no client holds it
    InterruptedRequest marker;

    std::string inputDir;  // -r, empty when not given
    bool inputReadable = true;
    std::vector<ListedFile> setAside;  // oldest first
    // Request files (*.xml) of the input directory that cannot be opened,
    // unchanged for longer than --set-aside-after; oldest first.
    std::vector<ListedFile> unreadableRequests;
    std::vector<ListedFile> pending;  // in delivery order
    // The names whose pending responses wait for the application to take an
    // older response of the name from the output directory (-o given).
    std::vector<std::string> awaitingApplication;
    std::vector<InterruptedRequest> interruptedKept;
    // "quelmarin.respondidas": answered request files that could not be
    // deleted, left in the input directory for a person to remove.
    std::vector<ListedFile> answeredNotDeleted;

    // Whether the client serves its input directory (driver/installation.h).
    size_t waitingRequests = 0;  // request files in the input directory
    int64_t oldestWaiting = 0;   // the oldest one's modification time
    std::string unit;            // the service unit, "" when not known
    bool unitEnabled = false;
    bool clientDown = false;  // not running while it is wanted

    // Why the client takes no requests, or why it stopped: a directory lost
    // to another client, or found to be another's (driver/guards.h).
    GuardNote guard;

    std::vector<std::string> attention;  // what needs a person, one sentence each
};

// Reads the working directory (settings.WorkingDirectory, entered already)
// and the input directory's set-aside files; changes nothing.
WorkDirStatus Quelmarin_ReadStatus(const Settings& settings, int64_t now);
int Quelmarin_StatusExitCode(const WorkDirStatus& status);
// How long the queue takes to be forwarded at the rate the gateway expects
// (5 records every forwarding period), in seconds, once the client runs.
int64_t Quelmarin_QueueDrainSeconds(const WorkDirStatus& status);
std::string Quelmarin_StatusText(const WorkDirStatus& status);
std::string Quelmarin_StatusJson(const WorkDirStatus& status);

// Writes the report the settings ask for (text or JSON) on standard output.
void Quelmarin_PrintStatus(const Settings& settings, WorkDirStatus& status);

// Copies the backup copy of each interrupted request (the in-progress marker
// left while no client holds the directory, and the entries kept in
// "quelmarin.interrumpidas") into RootPathIn under its own name, never
// replacing a file there, and clears what was resubmitted from the report.
// 0 when every one was resubmitted, 1 when none was interrupted or one was
// refused (messages on standard error).
int Quelmarin_ResubmitInterrupted(const Settings& settings);
