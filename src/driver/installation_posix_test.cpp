/*
 * Checks how a client's serving state is read, reported as text, JSON and metrics, and turned into
 * an exit status. The first fixture builds one working and one input directory and asks for their
 * status directly; the second lays out settings files, unit links and working directories below a
 * scratch root and lets the installation be found from them. In both, a client counts as running
 * because the test itself holds the instance lock on its working directory. File times are set
 * relative to one fixed moment that is also passed as the current time, so expected ages are
 * constants.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/installation.h"
#include "driver/instance_lock.h"
#include "driver/status_metrics_test_support.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Passed as `now` to the calls that take a time, so a file stamped kNow - 600 is 600 seconds old
// whatever the real clock says.
constexpr int64_t kNow = 1767225600;  // 2026/01/01 00:00:00 UTC

// Takes seconds since the Unix epoch. The file clock may count from another epoch than the system
// clock, so the time is carried over as a distance from the present: the file clock's now plus
// (wanted time - system now), a negative distance for a past time.
void SetModified(const std::string& path, int64_t seconds) {
    auto system = std::chrono::system_clock::from_time_t(static_cast<time_t>(seconds));
    fs::last_write_time(
        path, fs::file_time_type::clock::now() + (system - std::chrono::system_clock::now()));
}

// Writes a file together with its parent directories. The default age of 10 seconds is well below
// kWaitingRequestLimit (120), so only a test that passes its own time gets a file old enough to
// matter.
void Put(const std::string& path, const std::string& text, int64_t modified = kNow - 10) {
    fs::create_directories(fs::path(path).parent_path());
    WriteTextFile(path, text);
    // Has to follow the write, which would itself set the modification time to the real present.
    SetModified(path, modified);
}

bool Has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// A client's working and input directories, read as --status --workdir does.
class Serving : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(work);
        fs::create_directory(in);
        settings.WorkingDirectory = work;
        settings.RootPathIn = in;
    }
    // Declared before `work` and `in`, whose initializers use it; members are initialized in order
    // of declaration.
    ScratchDir dir;
    std::string work = dir / "work";
    std::string in = dir / "in";
    Settings settings;
};

TEST_F(Serving, AClientNotRunningWhileItIsWantedIsDown) {
    // One row per situation. `text` and `json` are pieces that have to occur somewhere in the two
    // reports; an empty list leaves that report's wording unchecked, while the exit status and the
    // request count are still compared.
    struct Case {
        const char* name;
        int64_t requestAge;  // of a request file in the input directory; 0: none
        bool running;
        // An empty name stands for an unknown unit, for which the JSON gives both unit and enabled
        // as null.
        const char* unit;
        bool enabled;
        bool down;
        std::vector<std::string> text;
        std::vector<std::string> json;
    };
    // The rows separate the two grounds for being down. A request 600 seconds old exceeds the
    // limit of 120 and suffices without a unit, one of 30 seconds does not; an enabled unit
    // suffices with nothing waiting. Holding the lock cancels the first ground: the same 600
    // seconds with a running client is not down.
    const Case cases[] = {
        {"request waiting ten minutes",
         600,
         false,
         "",
         false,
         true,
         {"Client: not running\n", "1 request, the oldest for 10 min\n",
          "Status: needs a person:\n  - the client is not running while 1 request waits in "},
         {"\"exit_code\":2,",
          "\"serving\":{\"down\":true,\"unit\":null,\"enabled\":null,\"waiting_requests\":1,"
          "\"oldest_waiting_age\":600}",
          "\"attention\":[\"the client is not running while 1 request waits in "}},
        {"request just dropped", 30, false, "", false, false, {"Status: all well\n"}, {}},
        {"request waiting for a running client", 600, true, "", false, false, {}, {}},
        {"enabled unit, nothing waiting",
         0,
         false,
         "quelmarin@a.service",
         true,
         true,
         {"Unit: quelmarin@a.service, enabled\n",
          "  - the client is not running while its unit quelmarin@a.service is enabled\n"},
         {"\"serving\":{\"down\":true,\"unit\":\"quelmarin@a.service\",\"enabled\":true,"}},
        {"unit not enabled, nothing waiting",
         0,
         false,
         "quelmarin@a.service",
         false,
         false,
         {"Unit: quelmarin@a.service, not enabled\n", "Status: all well\n"},
         {"\"exit_code\":0,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row with an empty input directory, since a request left by the row before
        // would change the count and the oldest age.
        fs::remove_all(in);
        fs::create_directory(in);
        if (c.requestAge != 0) {
            Put(in + "/r.XML", "x", kNow - c.requestAge);
            // Far older than the request, yet not to be counted: the expected count stays 1 and
            // the oldest age 600, not 9999. The request's upper-case extension, in contrast, has
            // to be recognized.
            Put(in + "/not-a-request.txt", "x", kNow - 9999);
        }
        // Lives for one pass of the loop. The row after the running client expects a stopped one
        // in the same working directory, so the lock must not outlast its row.
        InstanceLock lock;
        if (c.running) {
            long holder = 0;
            int error = 0;
            // Holding the lock is all that makes the client look alive. ASSERT ends the test here,
            // because without the lock the row would examine a stopped client instead.
            ASSERT_EQ(lock.Take(work, &holder, &error), InstanceLock::Result::Taken);
        }
        const WorkDirStatus status = Quelmarin_ReadServingStatus(settings, kNow, c.unit, c.enabled);
        EXPECT_EQ(status.clientDown, c.down);
        EXPECT_EQ(Quelmarin_StatusExitCode(status), c.down ? kStatusClientDown : kStatusAllWell);
        EXPECT_EQ(status.waitingRequests, c.requestAge != 0 ? 1u : 0u);
        const std::string text = Quelmarin_StatusText(status);
        for (const std::string& piece : c.text) {
            EXPECT_TRUE(Has(text, piece)) << piece << "\nin:\n" << text;
        }
        const std::string json = Quelmarin_StatusJson(status);
        for (const std::string& piece : c.json) {
            EXPECT_TRUE(Has(json, piece)) << piece << "\nin:\n" << json;
        }
        ExpectValidMetrics(status, work);
    }
}

// Own authorizations are owed to the gateway, and only a running client
// forwards them: a queue with records and no client needs a person at once,
// however young the queue, and the report says how long the queue takes to
// forward at 5 records every -P.
TEST_F(Serving, QueuedAuthorizationsWithoutARunningClientNeedAPersonAtOnce) {
    // Here the varying input is the queue file in the working directory; the input directory stays
    // empty and the unit unknown, so a client found down is down because of its queued records
    // alone.
    struct Case {
        const char* name;
        size_t records;
        int32_t forwardPeriod;
        bool running;
        int exitCode;
        std::vector<std::string> text;
        std::vector<std::string> json;
    };
    // The forwarding time is the number of batches of 5, a partial batch counting as whole, times
    // the period. One record makes 1 batch: 7200 s, 2 h. 200 records make 40: at 7200 s that is
    // 288000 s or 80 h, at 600 s it is 24000 s or 6 h 40 min. The last row shows that an existing
    // but empty queue file is no reason to call for a person.
    const Case cases[] = {
        {"one record, just queued, no client",
         1,
         7200,
         false,
         kStatusClientDown,
         {"  - the client is not running while 1 own authorization waits in the queue to be "
          "forwarded\n",
          "Forwarding: at most 5 every 7200 s (-P) while the client runs: 2 h to forward "
          "this queue; a shorter -P forwards it sooner\n"},
         {"\"exit_code\":2,", "\"down\":true,",
          "\"forwarding_period\":7200,\"forwarded_per_period\":5,\"drain_seconds\":7200}"}},
        {"200 records at the defaults",
         200,
         7200,
         false,
         kStatusClientDown,
         {"200 own authorizations wait in the queue", "80 h to forward this queue"},
         {"\"drain_seconds\":288000}"}},
        {"200 records, -P 600, client running",
         200,
         600,
         true,
         kStatusAllWell,
         {"Forwarding: at most 5 every 600 s (-P) while the client runs: 6 h 40 min to forward",
          "Status: all well\n"},
         {"\"exit_code\":0,", "\"drain_seconds\":24000}"}},
        {"empty queue file, no client", 0, 7200, false, kStatusAllWell, {"Queue: empty\n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string queue;
        // One line per record, each with its own number. The number is padded with zeros to seven
        // digits, so record 12 ends in G20260000012; the padding length is unsigned, so the scheme
        // holds for numbers of up to seven digits.
        for (size_t i = 1; i <= c.records; ++i) {
            queue += "|G99=000020|G04=" + std::to_string(i) + "|G52=G2026" +
                     std::string(7 - std::to_string(i).size(), '0') + std::to_string(i) + "|\n";
        }
        // Written for every row, also with no records, so the queue of the row before is replaced.
        // At 5 seconds old it is too young for age to explain the result.
        Put(work + "/trxautoresp.txt", queue, kNow - 5);
        settings.ForwardPeriod = c.forwardPeriod;
        InstanceLock lock;
        if (c.running) {
            long holder = 0;
            int error = 0;
            ASSERT_EQ(lock.Take(work, &holder, &error), InstanceLock::Result::Taken);
        }
        const WorkDirStatus status = Quelmarin_ReadServingStatus(settings, kNow, "", false);
        EXPECT_EQ(Quelmarin_StatusExitCode(status), c.exitCode);
        const std::string text = Quelmarin_StatusText(status);
        for (const std::string& piece : c.text) {
            EXPECT_TRUE(Has(text, piece)) << piece << "\nin:\n" << text;
        }
        const std::string json = Quelmarin_StatusJson(status);
        for (const std::string& piece : c.json) {
            EXPECT_TRUE(Has(json, piece)) << piece << "\nin:\n" << json;
        }
    }
}

TEST(SettingsValue, ReadsTheFileAsTheShellAndSystemdDo) {
    ScratchDir dir;
    const std::string path = dir / "a.conf";
    // Each line is a separate trap: a commented-out assignment, blanks around a line, double
    // quotes holding a space, single quotes after `export`, a key given twice, a carriage return
    // at the end, a longer key that begins like the one sought, and an empty value.
    Put(path,
        "# QUELMARIN_IN=/commented\n"
        "QUELMARIN_NAME=QM01\n"
        "  QUELMARIN_IN=\"/spool/a in\"  \n"
        "export QUELMARIN_OUT='/spool/out'\n"
        "QUELMARIN_GATEWAY=first:1\n"
        "QUELMARIN_GATEWAY=second:2\r\n"
        "QUELMARIN_GATEWAYX=no\n"
        "QUELMARIN_LOG=\n");
    EXPECT_EQ(Quelmarin_SettingsValue(path, "QUELMARIN_NAME"), "QM01");
    EXPECT_EQ(Quelmarin_SettingsValue(path, "QUELMARIN_IN"), "/spool/a in");
    EXPECT_EQ(Quelmarin_SettingsValue(path, "QUELMARIN_OUT"), "/spool/out");
    // The later of the two assignments wins, its carriage return is dropped, and
    // QUELMARIN_GATEWAYX is not mistaken for the key.
    EXPECT_EQ(Quelmarin_SettingsValue(path, "QUELMARIN_GATEWAY"), "second:2");
    // An empty value, an absent key and an unreadable file all give "", so a caller cannot tell
    // them apart.
    EXPECT_EQ(Quelmarin_SettingsValue(path, "QUELMARIN_LOG"), "");
    EXPECT_EQ(Quelmarin_SettingsValue(path, "QUELMARIN_OPTIONS"), "");
    EXPECT_EQ(Quelmarin_SettingsValue(dir / "missing.conf", "QUELMARIN_NAME"), "");
}

// An installed system below a scratch root: the single-instance unit left
// unconfigured, instance a running, b enabled and stopped with a request
// waiting, c with settings but no gateway, d enabled without settings.
class InstalledSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        Put(root + "/etc/default/quelmarin",
            "QUELMARIN_IN=/var/spool/quelmarin/in\nQUELMARIN_GATEWAY=\n");
        for (const char* name : {"a", "b"}) {
            Put(root + "/etc/quelmarin/" + name + ".conf",
                std::string("QUELMARIN_IN=/var/spool/quelmarin/") + name +
                    "/in\nQUELMARIN_GATEWAY=127.0.0.1:9\n");
            fs::create_directories(root + "/var/lib/quelmarin/" + name);
            fs::create_directories(root + "/var/spool/quelmarin/" + name + "/in");
        }
        Put(root + "/etc/quelmarin/c.conf", "QUELMARIN_GATEWAY=\n");
        // Names a gateway and would be reported if its name were acceptable; the expected list of
        // instances leaves it out because of the space.
        Put(root + "/etc/quelmarin/bad name.conf", "QUELMARIN_GATEWAY=x:1\n");
        const std::string wants = root + "/etc/systemd/system/multi-user.target.wants";
        fs::create_directories(wants);
        // The link's own name carries the instance, since b and d both point to the same template.
        // The target need not exist for the link to be created.
        fs::create_symlink("/lib/systemd/system/quelmarin@.service",
                           wants + "/quelmarin@b.service");
        fs::create_symlink("/lib/systemd/system/quelmarin@.service",
                           wants + "/quelmarin@d.service");
        fs::create_symlink("/lib/systemd/system/other.service", wants + "/other.service");
        // An hour old, beyond the limit, so b is down on two grounds: the waiting request and its
        // enabled unit.
        Put(root + "/var/spool/quelmarin/b/in/r.xml", "x", kNow - 3600);
        long holder = 0;
        int error = 0;
        EXPECT_EQ(lock.Take(root + "/var/lib/quelmarin/a", &holder, &error),
                  InstanceLock::Result::Taken);
    }
    // Runs the status for one instance, or for all reported ones when `instance` is empty. The
    // choice stays in `settings` afterwards, so a later direct call has to reset it.
    int Report(const std::string& instance, bool json) {
        settings.StatusInstance = instance;
        settings.StatusJson = json;
        report.clear();
        return Quelmarin_InstallationStatus(settings, root, kNow, report);
    }

    ScratchDir dir;
    std::string root = dir.path();
    // A member, so that instance a keeps running for the whole test; declared after `dir`, it is
    // destroyed before it.
    InstanceLock lock;
    Settings settings;
    std::string report;
};

TEST_F(InstalledSystem, FindsTheConfiguredAndTheEnabledInstances) {
    const Installation installation = Quelmarin_FindInstallation(root);
    ASSERT_TRUE(installation.present);
    std::vector<std::string> names;
    for (const InstalledInstance& instance : installation.instances) {
        names.push_back(instance.name);
    }
    // a has a gateway, b a gateway and a link, d only a link. The default instance and c have
    // neither, and the unrelated other.service adds nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d"}));
    const InstalledInstance& b = installation.instances[1];
    EXPECT_EQ(b.unit, "quelmarin@b.service");
    EXPECT_EQ(b.settingsFile, "/etc/quelmarin/b.conf");
    EXPECT_EQ(b.workDir, "/var/lib/quelmarin/b");
    EXPECT_EQ(b.inputDir, "/var/spool/quelmarin/b/in");
    EXPECT_TRUE(b.configured);
    EXPECT_TRUE(b.enabled);
    EXPECT_FALSE(installation.instances[0].enabled);
    EXPECT_FALSE(installation.instances[2].configured);

    EXPECT_FALSE(Quelmarin_FindInstallation(dir / "elsewhere").present);
    // The trailing "/." spells the same directory differently, so comparing the paths as plain
    // text would not find b.
    EXPECT_EQ(Quelmarin_InstanceOfWorkDir(root, root + "/var/lib/quelmarin/b/.").unit,
              "quelmarin@b.service");
    EXPECT_EQ(Quelmarin_InstanceOfWorkDir(root, dir / "elsewhere").unit, "");
}

TEST_F(InstalledSystem, ReportsEveryInstanceAndTheWorstExitStatus) {
    // The overall status is the worst one: a is well, but b and d are down.
    EXPECT_EQ(Report("", false), kStatusClientDown);
    EXPECT_TRUE(Has(report, "Instance: a (quelmarin@a.service, settings /etc/quelmarin/a.conf)\n"))
        << report;
    EXPECT_TRUE(Has(report, "Client: running (PID ")) << report;
    EXPECT_TRUE(Has(report, "Instance: b (quelmarin@b.service")) << report;
    // The message shows the path below the scratch root, where the file really is, whereas the
    // instance's inputDir holds it as written in the settings.
    EXPECT_TRUE(Has(report, "  - the client is not running while 1 request waits in " + root +
                                "/var/spool/quelmarin/b/in\n"))
        << report;
    EXPECT_TRUE(Has(report,
                    "Instance: d (quelmarin@d.service, settings /etc/quelmarin/d.conf, "
                    "no gateway set)\n"))
        << report;
    EXPECT_FALSE(Has(report, "Instance: c")) << report;
    EXPECT_FALSE(Has(report, "Instance: default")) << report;

    EXPECT_EQ(Report("", true), kStatusClientDown);
    // Position 0 means the report begins with this text. The outer exit_code 2 is the overall
    // result, the inner 0 that of instance a.
    EXPECT_EQ(report.find("{\"exit_code\":2,\"instances\":[{\"instance\":\"a\",\"unit\":"
                          "\"quelmarin@a.service\",\"settings\":\"/etc/quelmarin/a.conf\","
                          "\"configured\":true,\"status\":{\"exit_code\":0,"),
              0u)
        << report;
    EXPECT_TRUE(Has(report, "{\"instance\":\"b\",")) << report;
    EXPECT_TRUE(Has(report,
                    "\"serving\":{\"down\":true,\"unit\":\"quelmarin@b.service\","
                    "\"enabled\":true,\"waiting_requests\":1,\"oldest_waiting_age\":3600}"))
        << report;
    EXPECT_EQ(report.substr(report.size() - 3), "]}\n");
}

TEST_F(InstalledSystem, ReportsOneInstanceOrSaysThereIsNone) {
    // Asking for a alone leaves b and d out of the exit status too.
    EXPECT_EQ(Report("a", false), kStatusAllWell) << report;
    EXPECT_TRUE(Has(report, "Instance: a ")) << report;
    EXPECT_FALSE(Has(report, "Instance: b")) << report;
    EXPECT_TRUE(Has(report, "Status: all well\n")) << report;

    // c has a settings file but neither gateway nor link, so it is refused just like zz, which has
    // no file at all.
    EXPECT_EQ(Report("c", false), kStatusUnreadable);
    EXPECT_EQ(report,
              "Status: no instance c: quelmarin@c.service has no gateway in its settings and is "
              "not enabled\n");
    EXPECT_EQ(Report("zz", true), kStatusUnreadable);
    EXPECT_EQ(report.find("{\"exit_code\":2,\"instances\":[],\"attention\":[\"no instance zz"), 0u)
        << report;

    // Still "zz" from the last Report. Cleared so that the -1 below comes from there being no
    // installation, a different result from an unknown instance's kStatusUnreadable.
    settings.StatusInstance.clear();
    EXPECT_EQ(Quelmarin_InstallationStatus(settings, dir / "elsewhere", kNow, report), -1);
}

}  // namespace

namespace {

// Every reported instance's figures in one text, each under its own name:
// the client name from its settings, else from its counts.
TEST_F(InstalledSystem, MetricsOfEveryInstance) {
    // Replaces the file from SetUp, which names no client, so that a gets its name from the
    // settings.
    Put(root + "/etc/quelmarin/a.conf",
        "QUELMARIN_IN=/var/spool/quelmarin/a/in\nQUELMARIN_GATEWAY=127.0.0.1:9\n"
        "QUELMARIN_NAME=QM0A\n");
    // b's settings name no client, so its name has to come from this file in its working
    // directory.
    Put(root + "/var/lib/quelmarin/b/quelmarin.contadores", "client\tQM0B\n");
    std::vector<ClientMetrics> clients;
    EXPECT_EQ(Quelmarin_InstallationMetrics(settings, root, kNow, clients), kStatusClientDown);
    // ASSERT, because the lines below index the first three entries.
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].instance, "a");
    EXPECT_EQ(clients[0].client, "QM0A");
    EXPECT_TRUE(clients[0].up);
    EXPECT_EQ(clients[1].instance, "b");
    EXPECT_EQ(clients[1].client, "QM0B");
    EXPECT_FALSE(clients[1].up);
    EXPECT_EQ(clients[1].requestsWaiting, 1);
    EXPECT_EQ(clients[1].oldestWaitingAge, 3600);
    // Being down has to be the first of the reasons, and set.
    EXPECT_EQ(clients[1].needsAPerson.front(), (std::pair<std::string, bool>{"client_down", true}));
    EXPECT_EQ(clients[2].instance, "d");
    const std::string text = METRICS_Format(clients);
    const PromtoolCheck check = Promtool_CheckMetrics(text);
    // Where the external checker is not available this check passes without judging the text.
    EXPECT_TRUE(!check.available || check.passed) << check.output << text;

    // Emptied so that the size checked below counts the instances of the next call alone.
    clients.clear();
    settings.StatusInstance = "b";
    EXPECT_EQ(Quelmarin_InstallationMetrics(settings, root, kNow, clients), kStatusClientDown);
    ASSERT_EQ(clients.size(), 1u);
    settings.StatusInstance.clear();
    // As with the status report, -1 stands for no installation below the root.
    EXPECT_EQ(Quelmarin_InstallationMetrics(settings, dir / "elsewhere", kNow, clients), -1);
}

}  // namespace
