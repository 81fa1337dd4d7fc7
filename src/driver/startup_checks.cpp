// The start-up refusals of settings that would do harm (see the header).
#include "driver/startup_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "file/durable.h"
#include "file/file.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// The path with links resolved as far as it exists.
fs::path resolved(const std::string& directory) {
    std::error_code error;
    const fs::path absolute = fs::absolute(directory, error);
    if (error) {
        return fs::path(directory).lexically_normal();
    }
    fs::path path = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : path;
}

// Whether `directory` can have files made and removed in it: tried, since
// permissions do not tell (a read-only mount, an administrator's rights).
std::string notWritable(const std::string& directory) {
    const std::string probe =
        FILE_JoinPath({directory, "quelmarin-probe-" + std::to_string(FILE_ProcessId()) + ".tmp"});
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        return strerror(errno);
    }
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) {
        return strerror(errno);
    }
    return "";
}

// A marker of this check in `directory`, made new: its path, "" when none
// can be made. Its name is drawn at random, so that a marker another client
// made meanwhile, or one a client killed during the check left (named by a
// PID that comes again), is never taken for this one. It keeps the form of
// a temporary file, which the start-up removes where a killed client left
// one in the output, backup or working directory.
std::string makeMarker(const std::string& directory) {
    std::random_device source;
    for (int attempt = 0; attempt < 8; ++attempt) {
        char random[20];
        snprintf(random, sizeof random, "%08x%08x", static_cast<unsigned>(source()),
                 static_cast<unsigned>(source()));
        const std::string marker = FILE_TemporaryName(
            FILE_JoinPath({directory, std::string("quelmarin-marca-") + random}));
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            ::close(fd);
            return marker;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return "";
}

// Whether `a` and `b` are one directory under two names that identity does
// not tell apart (two mounts of one share, names that differ only in case on
// a file system that ignores it): a marker file made in one is looked for
// in the other. False when neither can have a file made in it.
bool sameByMarker(const std::string& a, const std::string& b) {
    for (const auto& [made, looked] : {std::pair{a, b}, std::pair{b, a}}) {
        const std::string marker = makeMarker(made);
        if (marker.empty()) {
            continue;
        }
        const std::string name = fs::path(marker).filename().string();
        struct stat info {};
        const bool found = ::stat(FILE_JoinPath({looked, name}).c_str(), &info) == 0;
        ::unlink(marker.c_str());
        return found;
    }
    return false;
}

// Whether `a` and `b` are one directory, by identity or by a marker.
bool sameDirectory(const std::string& a, const std::string& b) {
    return (Quelmarin_DirectoryWithin(a, b) && Quelmarin_DirectoryWithin(b, a)) ||
           sameByMarker(a, b);
}

// A gateway as the command line gives it: the option, its host and port.
struct GatewayOption {
    const char* option;
    const std::string& host;
    int32_t port;
};

// The primary gateway and its two fallbacks, in the order they are tried.
std::array<GatewayOption, 3> gatewayOptions(const Settings& settings) {
    return {{{"-g", settings.HostGateway, settings.PortGateway},
             {"-h", settings.HostGateway1, settings.PortGateway1},
             {"-k", settings.HostGateway2, settings.PortGateway2}}};
}

}  // namespace

bool Quelmarin_DirectoryWithin(const std::string& inner, const std::string& outer) {
    std::error_code error;
    const bool outerExists = fs::is_directory(outer, error);
    const fs::path outerPath = resolved(outer);
    for (fs::path at = resolved(inner);; at = at.parent_path()) {
        if (outerExists ? fs::equivalent(at, outer, error) && !error : at == outerPath) {
            return true;
        }
        if (at == at.parent_path() || at.empty()) {
            return false;
        }
    }
}

std::string Quelmarin_GatewayProblem(const Settings& settings) {
    if (settings.HostGateway.empty()) {
        return "option -g names no gateway host (without -g the client uses localhost:8000)";
    }
    const std::array<GatewayOption, 3> gateways = gatewayOptions(settings);
    for (const auto& gateway : gateways) {
        if (!gateway.host.empty() && (gateway.port < 1 || gateway.port > 65535)) {
            return std::string("option ") + gateway.option + ": port " +
                   std::to_string(gateway.port) + " of gateway [" + gateway.host +
                   "] is not 1 to 65535";
        }
    }
    return "";
}

std::string Quelmarin_StartupProblem(const Settings& settings) {
    const std::string gateway = Quelmarin_GatewayProblem(settings);
    if (!gateway.empty()) {
        return gateway;
    }
    if (std::string problem = Quelmarin_DirectoriesProblem(settings); !problem.empty()) {
        return problem;
    }
    const std::string work = FILE_DisplayPath(settings.WorkingDirectory);
    std::error_code error;
    if (!fs::is_directory(work, error)) {
        return "working directory [" + work + "] is not a directory";
    }
    const std::string why = notWritable(work);
    if (!why.empty()) {
        return "working directory [" + work + "] is not writable: " + why;
    }
    return "";
}

std::string Quelmarin_DirectoriesProblem(const Settings& settings) {
    const std::string in = FILE_DisplayPath(settings.RootPathIn);
    const std::string out = FILE_DisplayPath(settings.RootPathOut);
    const std::string backup = FILE_DisplayPath(
        settings.RootPathBackup.empty() ? settings.WorkingDirectory : settings.RootPathBackup);
    const std::string work = FILE_DisplayPath(settings.WorkingDirectory);
    if (sameDirectory(in, out)) {
        return "input directory [" + in + "] and output directory [" + out +
               "] are the same directory: every response would be taken as a new request";
    }
    if (Quelmarin_DirectoryWithin(out, in)) {
        return "output directory [" + out + "] is inside input directory [" + in + "]";
    }
    if (Quelmarin_DirectoryWithin(in, out)) {
        return "input directory [" + in + "] is inside output directory [" + out + "]";
    }
    if (Quelmarin_DirectoryWithin(backup, in) || sameByMarker(backup, in)) {
        return "backup directory [" + backup + "] is inside input directory [" + in + "]";
    }
    // Each request's copy would be written under its response's name where
    // the application reads the response, and then replaced by it.
    if (sameDirectory(backup, out)) {
        return settings.RootPathBackup.empty()
                   ? "working directory [" + work + "] is output directory [" + out +
                         "] and -b is not given: the copies of the requests would go where the "
                         "application reads its responses"
                   : "backup directory [" + backup + "] is output directory [" + out +
                         "]: the copies of the requests would go where the application reads "
                         "its responses";
    }
    return "";
}

void Quelmarin_LogGateways(const Settings& settings) {
    const std::array<GatewayOption, 3> gateways = gatewayOptions(settings);
    std::string tried;
    std::string missing;
    for (const auto& gateway : gateways) {
        if (gateway.host.empty()) {
            missing += std::string(missing.empty() ? "" : " ") + gateway.option;
        } else {
            tried += std::string(tried.empty() ? "" : ", ") + "[" + gateway.host + ":" +
                     std::to_string(gateway.port) + "]";
        }
    }
    LOG_Write(LOG_INFO, "Gateways configurados: %s%s%s", tried.c_str(),
              missing.empty() ? "" : "; no dados, no se intentan: ", missing.c_str());
}
