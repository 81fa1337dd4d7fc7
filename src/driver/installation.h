// What --status sees of a client installed as a service, and whether a
// client is serving at all.
//
// A client that is not running is the outage that matters most: requests
// pile up in the input directory and nobody answers them. So a client not
// running while request files have waited in its input directory longer
// than kWaitingRequestLimit, or while its unit is enabled (it is meant to
// run), is "down": the report says so first and exits with
// kStatusClientDown.
//
// An installation is found from files alone, below a root ("" on a real
// system, a scratch directory in tests):
//   /etc/default/quelmarin          quelmarin.service, reported as "default"
//   /etc/quelmarin/NAME.conf        quelmarin@NAME.service
//   /etc/systemd/system/*.wants/UNIT   the unit is enabled
// Each instance's working directory is /var/lib/quelmarin (default) or
// /var/lib/quelmarin/NAME, and its input directory the settings file's
// QUELMARIN_IN. An instance is reported when its settings name a gateway
// (QUELMARIN_GATEWAY) or its unit is enabled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "driver/status.h"

// Request files older than this in the input directory of a client that is
// not running make it "down".
inline constexpr int64_t kWaitingRequestLimit = 120;

// The name --status gives quelmarin.service, the single-instance unit.
inline constexpr const char* kDefaultInstanceName = "default";

struct InstalledInstance {
    std::string name;          // kDefaultInstanceName or the template instance
    std::string unit;          // "quelmarin.service", "quelmarin@NAME.service"
    std::string settingsFile;  // as installed, without the root
    std::string workDir;       // as installed, without the root
    std::string inputDir;      // QUELMARIN_IN as written, "" when not set
    bool configured = false;   // QUELMARIN_GATEWAY is set
    bool enabled = false;      // a *.wants link names the unit
};

struct Installation {
    bool present = false;                      // /etc/default/quelmarin or /etc/quelmarin exists
    std::vector<InstalledInstance> instances;  // default first, then by name
};

Installation Quelmarin_FindInstallation(const std::string& root);

// On Windows the clients are services: those that run this program with
// --service, each an instance named after its service, wanted ("enabled")
// when it starts automatically (installation_win32.cpp). Elsewhere none.
Installation Quelmarin_FindServices();

// Why a client that is not running is wanted: its unit enabled, or its
// service set to start automatically.
std::string Quelmarin_WantedReason(const std::string& unit);

// The value of `key` in a settings file of KEY=value lines (quotes removed,
// comments and blank lines skipped); "" when absent or unreadable.
std::string Quelmarin_SettingsValue(const std::string& path, const std::string& key);

// The installed instance whose working directory `workDir` is (the same
// directory under any name); an empty unit when none is.
InstalledInstance Quelmarin_InstanceOfWorkDir(const std::string& root, const std::string& workDir);

// Quelmarin_ReadStatus, and whether the client is serving: the requests
// waiting in RootPathIn, and `unit` (empty when unknown) and whether it is
// enabled.
WorkDirStatus Quelmarin_ReadServingStatus(const Settings& settings, int64_t now,
                                          const std::string& unit, bool enabled);

// --status without --workdir: every reported instance of the installation
// below `root` (or settings.StatusInstance alone), as text or JSON into
// `report`; the exit status, the worst of the instances'. -1 when there is
// no installation (the caller reports on the current directory instead).
int Quelmarin_InstallationStatus(const Settings& settings, const std::string& root, int64_t now,
                                 std::string& report);
