// The client's settings record: filled once from the command line at
// start-up, read-only afterwards, and handed to every module that needs it.
//
// Texts are kept as std::string; the command line refuses values longer than
// the capacities below, which the gateway, the response files and the
// packet tag rely on, so no later copy into a fixed buffer can overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Capacities in characters, without a terminator.
inline constexpr size_t kNameCapacity = 4;
inline constexpr size_t kHostCapacity = 127;
// --instance: a name that becomes part of paths, unit names and the group
// quelmarin-NAME the instance shares with its pharmacy application (a group
// name holds at most 32 characters). The units' start condition applies the
// same rule.
inline constexpr size_t kInstanceNameCapacity = 22;
inline constexpr const char* kInstanceNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
inline constexpr size_t kDirectoryCapacity = 128;
inline constexpr size_t kTerminalCount = 16;
inline constexpr size_t kTerminalNameCapacity = 99;
inline constexpr size_t kOptionACount = 16;
inline constexpr size_t kOptionAEntryCapacity = 199;
inline constexpr size_t kCodeFarmCapacity = 127;
inline constexpr size_t kConnectivityHostCount = 3;
// --metrics-file: room left in a Windows path for the temporary name the
// file is written under before it replaces the old one.
inline constexpr size_t kMetricsFileCapacity = 200;

inline constexpr int32_t kDefaultLeasePeriodMs = 5000;
inline constexpr int32_t kLeastLeasePeriodMs = 50;
inline constexpr int32_t kMostLeasePeriodMs = 10000;

// How the loopback host is spelled when -g is not given.
inline constexpr const char* kLoopbackHost = "localhost";

struct Settings {
    std::string Name;                         // -n: its first 4 bytes are the tag of every packet
    std::string HostGateway = kLoopbackHost;  // -g host[:port]
    int32_t PortGateway = 8000;
    std::string HostGateway1;  // -h host[:port]
    int32_t PortGateway1 = 8000;
    std::string HostGateway2;  // -k host[:port]
    int32_t PortGateway2 = 8000;
    std::string RootPathIn;              // -r: request files and the stop file
    std::string RootPathOut;             // -o: response files
    std::string RootPathBackup;          // -b: copies of the requests; empty = working directory
    std::vector<std::string> Terminals;  // -t: one request file per terminal and pass
    int32_t WaitTimeout = 21600000;      // -T, milliseconds; negative waits without limit
    uint16_t WaitMode = 0;               // -w: selects the change filter
    int32_t KeepAliveInterval = 0;       // -p, seconds; -1 disables keep-alive and forwarding
    int32_t MaxTroqueles = 2;            // -c
    bool FixedWidthResponses = false;    // -L 1
    std::string KeepAliveCodeFarm;       // -F: G01 of every keep-alive message
    std::vector<std::string> OptionA;    // -a: accepted and kept; nothing reads it

    // -i: the hosts of the connectivity test, tried in this order.
    std::vector<std::string> ConnectivityHosts = {"www.google.com:80", "www.microsoft.com:80",
                                                  "www.wikipedia.org:80"};
    int32_t ConnectTimeout = 5;    // -C, seconds for each connection attempt
    int32_t AnswerTimeout = 30;    // -R, seconds to wait for the gateway's answer
    int32_t ForwardPeriod = 7200;  // -P, seconds between forwarding attempts
    // --set-aside-after: seconds a request file may stay unreadable and
    // unchanged before it is moved into RootPathIn/quelmarin-rechazados.
    int32_t SetAsideAfter = 60;

    // --log-max-size, --log-keep: the log file is rotated before it grows
    // past LogMaxSize bytes, LogKeep renamed files kept; 0: no cap.
    uint64_t LogMaxSize = 0;
    int32_t LogKeep = 0;

    // --workdir: the directory the client changes into at start-up, before
    // anything else is read or written there; empty stays where started.
    std::string WorkDir;
    // --metrics-file: where the running client keeps its metrics in the
    // Prometheus text format, replaced whole (and where --status writes them
    // instead of standard output); empty: nowhere.
    std::string MetricsFile;
    // --no-lock: run without the directories' locks when they cannot be
    // taken (a file system without locks), at the risk of a second client.
    bool NoLock = false;
    // --lease-period (not in the usage; for tests): how often the leases of
    // the locked directories are renewed, in milliseconds. Another client
    // waits six periods of a lease left unchanged before taking it over.
    int32_t LeasePeriodMs = kDefaultLeasePeriodMs;

    // A one-off command instead of the processing loop.
    enum class RunCommand { Run, Status, ResubmitInterrupted, Check };
    RunCommand Command = RunCommand::Run;  // --status, --resubmit-interrupted, --check
    bool StatusJson = false;               // --json: the status or check as one JSON object
    bool StatusPrometheus = false;         // --format prometheus: the status as metrics
    std::vector<std::string> CheckFiles;   // --check: the request files to judge
    bool CheckStrict = false;              // --check --strict: notes count as errors
    std::string StatusInstance;            // --instance: one installed instance

    // Where the queue and numbering files live ("trxautoresp.txt",
    // "anio.txt", "nroaut.txt", ...). Not an option: the process's working
    // directory (--workdir changes it), unless a test points it elsewhere.
    std::string WorkingDirectory = ".";

    // Where the copies of the requests go.
    const std::string& BackupDirectory() const {
        return RootPathBackup.empty() ? WorkingDirectory : RootPathBackup;
    }
};
