// --status on an installed system, and whether a client is serving: read
// from files only, changing nothing (see installation.h for the layout).
#include "driver/installation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "driver/json.h"
#include "file/file.h"

namespace {

namespace fs = std::filesystem;

// These paths start with a slash and are appended to `root` as they are, so an empty root reads
// the running system and any other root a tree laid out the same way below it.
constexpr const char* kDefaultSettings = "/etc/default/quelmarin";
constexpr const char* kInstanceSettingsDir = "/etc/quelmarin";
constexpr const char* kUnitLinksDir = "/etc/systemd/system";
constexpr const char* kStateDir = "/var/lib/quelmarin";
constexpr const char* kDefaultUnit = "quelmarin.service";
constexpr const char* kTemplatePrefix = "quelmarin@";
constexpr const char* kServiceSuffix = ".service";
constexpr const char* kConfSuffix = ".conf";

// The size is tested first because the subtraction is unsigned and would wrap for a text shorter
// than `end`.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names come from file and link names and are then built into paths and unit names, hence the
// limits on length and characters. An empty name does occur: ".conf" and "quelmarin@.service" both
// give one.
bool validInstanceName(const std::string& name) {
    return !name.empty() && name.size() <= kInstanceNameCapacity &&
           name.find_first_not_of(kInstanceNameCharacters) == std::string::npos;
}

// The suffix is compared without regard to case, so "A.XML" counts. A file named just ".xml" does
// not, since something must stand before the suffix.
bool isRequestName(const std::string& name) {
    if (name.size() <= 4) {
        return false;
    }
    std::string suffix = name.substr(name.size() - 4);
    // The lambda takes an unsigned char because tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return suffix == ".xml";
}

// The request files of `directory`: how many, and the oldest's time.
void readWaiting(const std::string& directory, WorkDirStatus& status) {
    // With an error code the iterator does not throw: a directory that cannot be listed adds
    // nothing, and an error midway ends the loop with what was counted so far.
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isRequestName(name)) {
            continue;
        }
        struct stat info {};
        // A file can vanish between the listing and this call, for instance when a client takes
        // it; it is then skipped. Directories named like requests are skipped as well.
        if (stat(FILE_JoinPath({directory, name}).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const int64_t modified = static_cast<int64_t>(info.st_mtime);
        // While the count is zero oldestWaiting holds no time yet, so the first file sets it
        // whatever its age.
        if (status.waitingRequests == 0 || modified < status.oldestWaiting) {
            status.oldestWaiting = modified;
        }
        ++status.waitingRequests;
    }
}

// The units some target wants: the names of the links in *.wants and
// *.requires below `linksDir`.
std::vector<std::string> enabledUnits(const std::string& linksDir) {
    // A unit wanted by two targets appears twice here; the caller either searches the list or
    // removes duplicates from what it takes out of it.
    std::vector<std::string> units;
    std::error_code error;
    for (fs::directory_iterator it(linksDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string dir = it->path().filename().string();
        if (!endsWith(dir, ".wants") && !endsWith(dir, ".requires")) {
            continue;
        }
        // A separate error code, so that one unreadable .wants directory does not end the outer
        // loop over the others.
        std::error_code inner;
        for (fs::directory_iterator unit(it->path(), inner); !inner && unit != end;
             unit.increment(inner)) {
            // Only the name of the link is used. Its target is not looked at, so a link to a unit
            // file that is gone still counts as enabled.
            units.push_back(unit->path().filename().string());
        }
    }
    return units;
}

std::string instanceUnit(const std::string& name) {
    return name == kDefaultInstanceName ? kDefaultUnit
                                        : std::string(kTemplatePrefix) + name + kServiceSuffix;
}

// Trailing blanks and carriage returns go first, or a closing quote followed by one would not be
// found at the end. Only a matching pair is removed; the size test keeps a single quote character
// from being taken as both ends of a pair. Escapes inside the quotes stay as they are.
std::string unquote(std::string value) {
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
        value.pop_back();
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Reads a status of an instance's working directory that may not have been
// made yet: a unit makes it at its first start.
WorkDirStatus instanceStatus(const Settings& settings, const InstalledInstance& instance,
                             const std::string& root, int64_t now) {
    // Works on a copy: the paths are the instance's, while the rest, such as ForwardPeriod, stays
    // the caller's. An empty input directory must stay empty, because with the root put before it
    // the root itself would be searched for requests.
    Settings one = settings;
    one.WorkingDirectory = root + instance.workDir;
    one.RootPathIn = instance.inputDir.empty() ? "" : root + instance.inputDir;
    return Quelmarin_ReadServingStatus(one, now, instance.unit, instance.enabled);
}

}  // namespace

// A file that cannot be opened, an absent key and an empty value all give "", which the callers
// take as "not set". Since the last line wins, an empty assignment further down clears an earlier
// value.
std::string Quelmarin_SettingsValue(const std::string& path, const std::string& key) {
    std::ifstream in(path, std::ios::binary);
    std::string value;
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        line.erase(0, start);
        if (line.compare(0, 7, "export ") == 0) {
            line.erase(0, 7);
        }
        // The '=' must follow the key directly, so looking up QUELMARIN_IN does not match a line
        // that begins QUELMARIN_INPUT=. The size test comes first so that the index stays within
        // the line.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            // A later line replaces an earlier one, as the shell and systemd read it.
            value = unquote(line.substr(key.size() + 1));
        }
    }
    return value;
}

// The default instance comes first, then the template instances in name order. Those with neither
// a gateway nor an enabled unit are left out, so `present` can be true with an empty list.
Installation Quelmarin_FindInstallation(const std::string& root) {
    Installation installation;
#ifdef _WIN32
    // The Windows clients are services (installation_win32.cpp).
    return root.empty() ? Quelmarin_FindServices() : installation;
#endif
    std::error_code error;
    const std::string defaultSettings = root + kDefaultSettings;
    const std::string settingsDir = root + kInstanceSettingsDir;
    const bool haveDefault = fs::is_regular_file(defaultSettings, error);
    const bool haveDir = fs::is_directory(settingsDir, error);
    installation.present = haveDefault || haveDir;
    if (!installation.present) {
        return installation;
    }
    // Read once for two uses: to tell whether an instance is enabled, and further down to find
    // instances that have a link but no settings file.
    const std::vector<std::string> enabled = enabledUnits(root + kUnitLinksDir);
    auto isEnabled = [&](const std::string& unit) {
        return std::find(enabled.begin(), enabled.end(), unit) != enabled.end();
    };
    // The stored paths are without `root`; it is put in front only where a file is opened, so
    // whoever uses an instance's paths has to add it again.
    auto add = [&](const std::string& name, const std::string& settingsFile,
                   const std::string& workDir) {
        InstalledInstance instance;
        instance.name = name;
        instance.unit = instanceUnit(name);
        instance.settingsFile = settingsFile;
        instance.workDir = workDir;
        instance.inputDir = Quelmarin_SettingsValue(root + settingsFile, "QUELMARIN_IN");
        instance.configured =
            !Quelmarin_SettingsValue(root + settingsFile, "QUELMARIN_GATEWAY").empty();
        instance.enabled = isEnabled(instance.unit);
        // An enabled unit without a gateway is kept with `configured` false, so that the status
        // can show it.
        if (instance.configured || instance.enabled) {
            installation.instances.push_back(std::move(instance));
        }
    };

    if (haveDefault) {
        add(kDefaultInstanceName, kDefaultSettings, kStateDir);
    }
    // Template instances: those with settings, and those enabled without.
    std::vector<std::string> names;
    for (fs::directory_iterator it(settingsDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (endsWith(file, kConfSuffix)) {
            names.push_back(file.substr(0, file.size() - strlen(kConfSuffix)));
        }
    }
    const std::string prefix = kTemplatePrefix;
    for (const std::string& unit : enabled) {
        if (unit.compare(0, prefix.size(), prefix) == 0 && endsWith(unit, kServiceSuffix)) {
            names.push_back(
                unit.substr(prefix.size(), unit.size() - prefix.size() - strlen(kServiceSuffix)));
        }
    }
    // An instance with both a settings file and a link is in the list twice. unique drops only
    // neighbouring duplicates, so the sort has to come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        // The default name is skipped here because instanceUnit would map it to quelmarin.service,
        // the unit of the instance handled above.
        if (validInstanceName(name) && name != kDefaultInstanceName) {
            add(name, std::string(kInstanceSettingsDir) + "/" + name + kConfSuffix,
                std::string(kStateDir) + "/" + name);
        }
    }
    return installation;
}

// Compares what the paths lead to, not their text, so a symbolic link or a different spelling of
// the same directory matches. A working directory that does not exist yet gives an error and
// counts as no match. Without a match the result is an instance with its default values.
InstalledInstance Quelmarin_InstanceOfWorkDir(const std::string& root, const std::string& workDir) {
    for (const InstalledInstance& instance : Quelmarin_FindInstallation(root).instances) {
        std::error_code error;
        if (fs::equivalent(root + instance.workDir, workDir, error)) {
            return instance;
        }
    }
    return {};
}

// Joins what the working directory says with the requests waiting in the input directory, then
// decides whether a client ought to be running and is not.
WorkDirStatus Quelmarin_ReadServingStatus(const Settings& settings, int64_t now,
                                          const std::string& unit, bool enabled) {
    std::error_code error;
    const bool workDirMade = fs::exists(settings.WorkingDirectory, error);
    WorkDirStatus status;
    // A unit's directory may be missing because the unit has not been started yet. Without a unit
    // there is no such explanation, so the directory is read even when it is missing.
    if (workDirMade || unit.empty()) {
        status = Quelmarin_ReadStatus(settings, now);
    } else {
        // Never started: nothing to read, nothing owed.
        status.workDir = settings.WorkingDirectory;
        status.now = now;
        status.forwardPeriod = settings.ForwardPeriod;
        status.readable = true;
        status.inputDir = settings.RootPathIn.empty() ? "" : FILE_DisplayPath(settings.RootPathIn);
    }
    status.unit = unit;
    status.unitEnabled = enabled;
    if (!settings.RootPathIn.empty()) {
        readWaiting(settings.RootPathIn, status);
    }
    // A held lock means that a client is running, so none of the reasons below apply. The waiting
    // requests were counted before this return and are reported either way.
    if (status.lock.held) {
        return status;
    }
    std::vector<std::string> why;
    // Judged by the oldest file, and only once it is past the limit: a request that has just
    // arrived is not yet a sign of a client that is down. A modification time in the future gives
    // a negative age and does not count.
    if (status.waitingRequests > 0 && now - status.oldestWaiting > kWaitingRequestLimit) {
        why.push_back("the client is not running while " + std::to_string(status.waitingRequests) +
                      " request" + (status.waitingRequests == 1 ? " waits" : "s wait") + " in " +
                      status.inputDir);
    }
    // Authorizations the client gave are owed to the gateway: only a running
    // client forwards them, however young the queue.
    if (status.queueRecords > 0) {
        why.push_back("the client is not running while " + std::to_string(status.queueRecords) +
                      " own authorization" + (status.queueRecords == 1 ? " waits" : "s wait") +
                      " in the queue to be forwarded");
    }
    if (!unit.empty() && enabled) {
        why.push_back("the client is not running while " + Quelmarin_WantedReason(unit));
    }
    if (!why.empty()) {
        status.clientDown = true;
        // Put in front of what Quelmarin_ReadStatus found, in the order collected, so the report
        // opens with the client that is down.
        status.attention.insert(status.attention.begin(), why.begin(), why.end());
    }
    return status;
}

// Returns -1 and leaves `report` untouched when nothing is installed and no instance was asked
// for, so the caller can tell this from a status. Otherwise `report` is filled and the result is
// the exit code.
int Quelmarin_InstallationStatus(const Settings& settings, const std::string& root, int64_t now,
                                 std::string& report) {
    const Installation installation = Quelmarin_FindInstallation(root);
    if (!installation.present && settings.StatusInstance.empty()) {
        return -1;
    }
    std::vector<InstalledInstance> chosen;
    for (const InstalledInstance& instance : installation.instances) {
        if (settings.StatusInstance.empty() || instance.name == settings.StatusInstance) {
            chosen.push_back(instance);
        }
    }
    // An instance asked for by name and not found is an error, unlike an installation without
    // instances, which is answered further down. The JSON form keeps the "exit_code" and
    // "instances" keys, so a reader can parse both outcomes alike.
    if (!settings.StatusInstance.empty() && chosen.empty()) {
        const std::string unit = instanceUnit(settings.StatusInstance);
        const std::string why = "no instance " + settings.StatusInstance + ": " + unit +
                                " has no gateway in its settings and is not enabled";
        report = settings.StatusJson
                     ? "{\"exit_code\":" + std::to_string(kStatusUnreadable) +
                           ",\"instances\":[],\"attention\":[" + Quelmarin_JsonString(why) + "]}\n"
                     : "Status: " + why + "\n";
        return kStatusUnreadable;
    }

    int worst = kStatusAllWell;
    std::string body;
    for (const InstalledInstance& instance : chosen) {
        const WorkDirStatus status = instanceStatus(settings, instance, root, now);
        const int code = Quelmarin_StatusExitCode(status);
        // The highest code among the instances becomes the result, so one instance in trouble is
        // not hidden by others that are well. This relies on higher codes being the graver ones.
        worst = std::max(worst, code);
        if (settings.StatusJson) {
            // This text is nested inside the instance's own object, so the line end it comes with
            // has to go; the finished report gets a single one at the very end.
            std::string json = Quelmarin_StatusJson(status);
            json.pop_back();  // its line end
            body += (body.empty() ? "" : ",") + std::string("{\"instance\":") +
                    Quelmarin_JsonString(instance.name) +
                    ",\"unit\":" + Quelmarin_JsonString(instance.unit) +
                    ",\"settings\":" + Quelmarin_JsonString(instance.settingsFile) +
                    ",\"configured\":" + (instance.configured ? "true" : "false") +
                    ",\"status\":" + json + "}";
        } else {
            // The blank line goes before each entry but the first, so the text neither starts nor
            // ends with an extra one.
            body += (body.empty() ? "" : "\n") + std::string("Instance: ") + instance.name + " (" +
                    instance.unit + ", settings " + instance.settingsFile +
                    (instance.configured ? "" : ", no gateway set") + ")\n" +
                    Quelmarin_StatusText(status);
        }
    }
    // Tested before the empty list, so JSON output stays JSON: with no instances it has an empty
    // array instead of the sentence below.
    if (settings.StatusJson) {
        report = "{\"exit_code\":" + std::to_string(worst) + ",\"instances\":[" + body + "]}\n";
    } else if (chosen.empty()) {
        // Reached only when no instance was asked for by name, as an unknown name has returned
        // above. The loop did not run, so the result is still kStatusAllWell.
        report =
            "No instance is configured: set QUELMARIN_GATEWAY in /etc/default/quelmarin "
            "(quelmarin.service) or in /etc/quelmarin/NAME.conf (quelmarin@NAME.service)\n";
    } else {
        report = body;
    }
    return worst;
}
