#include "driver/startup_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file/durable.h"
#include "scratch_dir.h"

namespace {

// Settings whose directories all lie in `dir`, apart from one another.
Settings Apart(const ScratchDir& dir) {
    for (const char* name : {"in", "out", "backup", "work"}) {
        std::filesystem::create_directories(dir / name);
    }
    Settings settings;
    settings.RootPathIn = dir / "in";
    settings.RootPathOut = dir / "out";
    settings.RootPathBackup = dir / "backup";
    settings.WorkingDirectory = dir / "work";
    return settings;
}

TEST(StartupChecks, DirectoriesThatFeedOneAnotherAreRefusedHoweverSpelled) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "in/sub");
    std::error_code linkError;
    std::filesystem::create_directory_symlink(dir / "in", dir / "link", linkError);
    const bool links = !linkError;  // Windows without the right to make links
    const struct {
        const char* name;
        std::string in, out, backup;
        const char* problem;  // the start of the refusal; "" none
        bool needsLinks;
    } cases[] = {
        {"apart", dir / "in", dir / "out", dir / "backup", "", false},
        {"the same", dir / "in", dir / "in", dir / "backup", "input directory [", false},
        {"the same through \"..\"", dir / "in", dir / "in/sub/..", dir / "backup",
         "input directory [", false},
        {"the same through a link", dir / "in", dir / "link", dir / "backup", "input directory [",
         true},
        {"output inside input", dir / "in", dir / "link/sub", dir / "backup", "output directory [",
         true},
        {"output inside input, not there yet", dir / "in", dir / "in/later", dir / "backup",
         "output directory [", false},
        {"input inside output", dir / "in/sub", dir / "in", dir / "backup", "input directory [",
         false},
        {"backup inside input", dir / "in", dir / "out", dir / "in/sub", "backup directory [",
         false},
        {"a sibling whose name begins the same", dir / "in", dir / "in2", dir / "backup", "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsLinks && !links) {
            continue;
        }
        Settings settings = Apart(dir);
        settings.RootPathIn = c.in;
        settings.RootPathOut = c.out;
        settings.RootPathBackup = c.backup;
        const std::string problem = Quelmarin_StartupProblem(settings);
        EXPECT_EQ(problem.substr(0, std::string(c.problem).size()), c.problem) << problem;
        EXPECT_EQ(problem.empty(), std::string(c.problem).empty()) << problem;
    }
    // Without -b the copies go to the working directory.
    Settings settings = Apart(dir);
    settings.RootPathBackup.clear();
    settings.WorkingDirectory = dir / "in/sub";
    EXPECT_EQ(Quelmarin_StartupProblem(settings).rfind("backup directory [", 0), 0u);
}

// Markers a client left in the input directory when it was killed during
// the check (a power cut at start-up), named as this process would name
// its own now (the PID comes again at the next boot): never taken for the
// marker of this check, which would call two directories one.
TEST(StartupChecks, MarkersLeftBehindAreNeverTakenForThisChecksOwn) {
    ScratchDir dir;
    const Settings settings = Apart(dir);
    // The names this process gives next: its PID and a count.
    const std::string next = FILE_TemporaryName(dir / "in/quelmarin-marca");
    const std::string prefix = next.substr(0, next.rfind('.') + 1);
    // Names compared without their directory, whose separator the listing
    // writes its own way on Windows.
    const std::string namePrefix = std::filesystem::path(prefix).filename().string();
    const long count = std::stol(next.substr(next.rfind('.') + 1));
    for (long n = count + 1; n <= count + 16; ++n) {
        WriteTextFile(prefix + std::to_string(n), "");
    }
    EXPECT_EQ(Quelmarin_DirectoriesProblem(settings), "");
    // Its own markers are gone again; the others' are left as they were.
    for (const char* name : {"in", "out", "backup"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir / name)) {
            EXPECT_EQ(entry.path().filename().string().rfind(namePrefix, 0), 0u) << entry.path();
        }
    }
}

TEST(StartupChecks, MissingWorkingDirectoryIsRefused) {
    ScratchDir dir;
    Settings settings = Apart(dir);
    settings.WorkingDirectory = dir / "gone";
    EXPECT_NE(Quelmarin_StartupProblem(settings).find("is not a directory"), std::string::npos);
    // Nothing is left behind by the look at a writable one.
    settings.WorkingDirectory = dir / "work";
    EXPECT_EQ(Quelmarin_StartupProblem(settings), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "work"));
}

// Gateways that no network can make reachable stop the start (and the
// service's install) instead of giving every request a stand-in number.
TEST(StartupChecks, GatewaysThatCanNeverAnswerAreRefused) {
    ScratchDir dir;
    const struct {
        const char* name;
        const char* host;
        int32_t port;
        const char* fallbackHost;
        int32_t fallbackPort;
        const char* problem;  // part of the refusal; "" none
    } cases[] = {
        {"the default", "localhost", 8000, "", 8000, ""},
        {"lowest and highest ports", "gw", 1, "gw2", 65535, ""},
        {"no host", "", 8000, "", 8000, "option -g names no gateway host"},
        {"port past 65535", "gw.example", 99999, "", 8000,
         "option -g: port 99999 of gateway [gw.example] is not 1 to 65535"},
        {"port 0 (text that is no number)", "gw", 0, "", 8000, "option -g: port 0"},
        {"negative port", "gw", -1, "", 8000, "option -g: port -1"},
        {"a fallback's port", "gw", 8000, "gw2", 70000, "option -h: port 70000"},
        {"a fallback not given is never tried", "gw", 8000, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = Apart(dir);
        settings.HostGateway = c.host;
        settings.PortGateway = c.port;
        settings.HostGateway1 = c.fallbackHost;
        settings.PortGateway1 = c.fallbackPort;
        EXPECT_EQ(Quelmarin_GatewayProblem(settings).rfind(c.problem, 0), 0u)
            << Quelmarin_GatewayProblem(settings);
        EXPECT_EQ(Quelmarin_GatewayProblem(settings).empty(), *c.problem == '\0');
        EXPECT_EQ(Quelmarin_StartupProblem(settings), Quelmarin_GatewayProblem(settings));
    }
}

}  // namespace
