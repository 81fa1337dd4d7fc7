#include "driver/status_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/client.h"
#include "driver/installation.h"
#include "driver/metrics_file.h"
#include "file/file.h"
#include "log/log.h"
#include "metrics/exposition.h"
#include "promtool.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

namespace fs = std::filesystem;

// Noon of 1 July 2026 in any time zone's local year.
constexpr int64_t kNow = 1782907200;

void SetModified(const std::string& path, int64_t seconds) {
    auto system = std::chrono::system_clock::from_time_t(static_cast<time_t>(seconds));
    fs::last_write_time(
        path, fs::file_time_type::clock::now() + (system - std::chrono::system_clock::now()));
}

bool Needs(const ClientMetrics& metrics, const std::string& reason) {
    for (const auto& [name, needed] : metrics.needsAPerson) {
        if (name == reason) {
            return needed;
        }
    }
    ADD_FAILURE() << "no reason " << reason;
    return false;
}

class MetricsOf : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(work);
        fs::create_directory(in);
        settings.WorkingDirectory = work;
        settings.RootPathIn = in;
    }
    void Put(const std::string& name, const std::string& text, int64_t modified = kNow - 10) {
        const std::string path = FILE_JoinPath({work, name});
        fs::create_directories(fs::path(path).parent_path());
        WriteTextFile(path, text);
        SetModified(path, modified);
    }
    ClientMetrics Read() {
        const WorkDirStatus status = Quelmarin_ReadStatus(settings, kNow);
        return Quelmarin_MetricsOf(status, COUNTERS_Read(work), work, kNow, "i", "QM01");
    }

    ScratchDir dir;
    std::string work = dir / "work";
    std::string in = dir / "in";
    Settings settings;
};

const std::string kQueue =
    "|G01=1|G99=000020|G52=G20260000007|\n"
    "|G01=2|G99=000020|G52=G20260000008|\n"
    "|G01=3|G99=000020|G52=G20260000009|\n";

// The age of the oldest queued authorization: when its number was given,
// as the counts keep it; else, for a number they do not know, no later than
// its first refusal nor than the queue's last change.
TEST_F(MetricsOf, TheQueuesOldestAge) {
    struct Case {
        const char* name;
        std::string given;     // "given" lines of the counts file
        std::string refusals;  // "trxautoresprechazos.txt"
        int64_t queueAge;
        int64_t expected;
    };
    const auto given = [](const char* number, int64_t age) {
        return std::string("given\t") + number + "\t" + std::to_string(kNow - age) + "\n";
    };
    const Case cases[] = {
        {"every number known: the oldest of those queued",
         given("G20260000003", 999999) + given("G20260000008", 5000) + given("G20260000007", 7000) +
             given("G20260000009", 100),
         "", 60, 7000},
        {"a number not known: the queue's last change", given("G20260000008", 50), "", 600, 600},
        {"a number not known, refused long ago: its first refusal",
         given("G20260000008", 50) + given("G20260000009", 40),
         "G20260000007\t2\t" + std::to_string(kNow - 86400) + "\t|F50=ER|\n", 600, 86400},
        {"no counts at all", "", "", 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(kQueueFileName, kQueue, kNow - c.queueAge);
        Put(kCountersFileName, c.given);
        Put(kRefusalsFileName, c.refusals);
        const ClientMetrics metrics = Read();
        EXPECT_EQ(metrics.queued, 3);
        EXPECT_EQ(metrics.queueOldestAge, c.expected);
    }
    fs::remove(FILE_JoinPath({work, kQueueFileName}));
    EXPECT_EQ(Read().queueOldestAge, 0);
    EXPECT_EQ(Read().queued, 0);
}

TEST_F(MetricsOf, FiguresFromTheWorkingDirectory) {
    Put(kQueueFileName, kQueue, kNow - 60);
    // Refused three times: a person's matter; once: not yet; not queued: gone.
    Put(kRefusalsFileName, "G20260000008\t3\t" + std::to_string(kNow - 60) + "\t|F50=ER|\n" +
                               "G20260000009\t1\t" + std::to_string(kNow - 60) + "\t|F50=ER|\n" +
                               "G20260000001\t9\t" + std::to_string(kNow - 60) + "\t|F50=ER|\n");
    Put(kSetAsideFileName, "|G01=1|\n|G01=2|\n");
    Put(kInterruptedListName, "r.xml\t./r.xml\ns.xml\t./s.xml\n");
    Put("quelmarin-pendientes/0000000001-r.xml", "x");
    Put("anio.txt", "2026\n");
    Put("nroaut.txt", "41\n");
    Put(kCountersFileName,
        "client\tQM09\nrequests_accepted\t5\nrequests_timed_out\t2\nown_numbers_given\t3\n"
        "forwarded\t4\nforward_accepted\t3\nforward_refused\t1\ngateway_last_contact\t1782900000\n"
        "gateway_reachable\t0\n");
    fs::create_directories(in + "/quelmarin-rechazados");
    WriteTextFile(in + "/quelmarin-rechazados/x.xml", "x");

    const ClientMetrics m = Read();
    EXPECT_FALSE(m.up);
    EXPECT_EQ(m.client, "QM01");
    EXPECT_EQ(m.accepted, 5);
    EXPECT_EQ(m.timedOut, 2);
    EXPECT_EQ(m.ownNumbersGiven, 3);
    EXPECT_EQ(m.forwarded, 4);
    EXPECT_EQ(m.forwardAccepted, 3);
    EXPECT_EQ(m.forwardRefused, 1);
    EXPECT_EQ(m.lastGatewayContact, 1782900000);
    EXPECT_EQ(m.gatewayReachable, 0);
    EXPECT_EQ(m.refusedRepeatedly, 1);
    EXPECT_EQ(m.neverSendable, 2);
    EXPECT_EQ(m.interrupted, 2);
    EXPECT_EQ(m.heldResponses, 1);
    EXPECT_EQ(m.setAside, 1);
    EXPECT_EQ(m.lastOwnNumber, 41);
    for (const char* reason :
         {"record_refused", "never_sendable", "interrupted", "held", "set_aside"}) {
        EXPECT_TRUE(Needs(m, reason)) << reason;
    }
    for (const char* reason : {"client_down", "unreadable", "queue_stale", "unreadable_requests",
                               "answered_not_deleted", "other"}) {
        EXPECT_FALSE(Needs(m, reason)) << reason;
    }

    // Last year's numbering is no number of this year.
    Put("anio.txt", "2025\n");
    EXPECT_EQ(Read().lastOwnNumber, 0);
}

// A need the reasons do not name still shows, as "other".
TEST_F(MetricsOf, AnUnnamedNeedIsOther) {
    WorkDirStatus status;
    status.readable = true;
    status.attention.push_back("something new needs a person");
    const ClientMetrics m = Quelmarin_MetricsOf(status, CounterValues(), work, kNow, "i", "");
    EXPECT_TRUE(Needs(m, "other"));
    EXPECT_EQ(m.needsAPerson.size(), std::size(kNeedsAPersonReasons));
    status.clientDown = true;
    EXPECT_FALSE(Needs(Quelmarin_MetricsOf(status, CounterValues(), work, kNow, "i", ""), "other"));
}

// The running client's metrics file: written at the first pass, again
// after a change once kMetricsLeastInterval has passed (the loop is asked
// to wake for it), and at the stop with the client down.
class MetricsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(work);
        fs::create_directory(in);
        client.settings.Name = "QM01";
        client.settings.WorkingDirectory = work;
        client.settings.RootPathIn = in;
        client.settings.MetricsFile = metricsPath;
        Quelmarin_StartMetrics(client);
    }
    std::string Metrics() const { return ReadTextFile(metricsPath); }
    bool Shows(const std::string& line) const {
        return Metrics().find(line + "\n") != std::string::npos;
    }
    // As if the last write were `ago` back.
    void WrittenAgo(std::chrono::milliseconds ago) {
        client.metrics.lastWrite = std::chrono::steady_clock::now() - ago;
    }

    ScratchDir dir;
    std::string work = dir / "work";
    std::string in = dir / "in";
    std::string metricsPath = dir / "quelmarin.prom";
    Client client;
};

TEST_F(MetricsFile, RewrittenAtChangesAtMostEveryFewSeconds) {
    const std::string labels =
        "{instance_name=\"" + METRICS_LabelValue(FILE_DisplayPath(work)) + "\",client=\"QM01\"";
    Quelmarin_MetricsStep(client);
    ASSERT_TRUE(Shows("quelmarin_client_up" + labels + "} 1")) << Metrics();
    ASSERT_TRUE(client.loop.WakeBy.has_value());
    EXPECT_LE(*client.loop.WakeBy, client.metrics.lastWrite + kMetricsRefresh);
    const PromtoolCheck check = Promtool_CheckMetrics(Metrics());
    EXPECT_TRUE(!check.available || check.passed) << check.output;

    // A request answered right after: the file waits, and the loop is told when.
    client.loop.WakeBy.reset();
    client.counters.CountRequest(RequestOutcome::Accepted);
    Quelmarin_MetricsStep(client);
    EXPECT_TRUE(Shows("quelmarin_requests_total" + labels + ",outcome=\"accepted\"} 0"));
    ASSERT_TRUE(client.loop.WakeBy.has_value());
    EXPECT_EQ(*client.loop.WakeBy, client.metrics.lastWrite + kMetricsLeastInterval);

    WrittenAgo(kMetricsLeastInterval);
    Quelmarin_MetricsStep(client);
    EXPECT_TRUE(Shows("quelmarin_requests_total" + labels + ",outcome=\"accepted\"} 1"));
    // Saved before it was shown: a restart goes on from there.
    EXPECT_EQ(COUNTERS_Read(work).accepted, 1);

    // Nothing changed: rewritten only once the refresh is due.
    const auto written = client.metrics.lastWrite;
    Quelmarin_MetricsStep(client);
    EXPECT_EQ(client.metrics.lastWrite, written);
    WrittenAgo(kMetricsRefresh);
    Quelmarin_MetricsStep(client);
    EXPECT_GT(client.metrics.lastWrite, written);

    Quelmarin_StopMetrics(client);
    EXPECT_TRUE(Shows("quelmarin_client_up" + labels + "} 0")) << Metrics();
}

// A file that could not be written (its directory gone, a reader holding it
// on Windows) is tried again after kMetricsLeastInterval, not at the next
// refresh; said once in the log.
TEST_F(MetricsFile, AFailedWriteIsTriedAgainSoon) {
    const std::string missing = dir / "missing";
    client.settings.MetricsFile = missing + "/quelmarin.prom";
    Quelmarin_MetricsStep(client);
    EXPECT_TRUE(client.metrics.writeFailing);
    client.loop.WakeBy.reset();
    Quelmarin_MetricsStep(client);
    ASSERT_TRUE(client.loop.WakeBy.has_value());
    EXPECT_EQ(*client.loop.WakeBy, client.metrics.lastWrite + kMetricsLeastInterval);

    fs::create_directory(missing);
    WrittenAgo(kMetricsLeastInterval);
    Quelmarin_MetricsStep(client);
    EXPECT_FALSE(client.metrics.writeFailing);
    EXPECT_NE(ReadTextFile(client.settings.MetricsFile).find("quelmarin_client_up{"),
              std::string::npos);
}

// Two clients given the same --metrics-file replace each other's figures,
// and the collector shows one or the other: each says so in its log, once.
// A file it wrote itself, found as it left it, says nothing.
TEST_F(MetricsFile, AnotherWriterOfTheSameFileIsSaid) {
    const std::string log = dir / "client.log";
    LOG_Open(1, 1, (log + ",0,80").c_str());
    Quelmarin_MetricsStep(client);
    WrittenAgo(kMetricsRefresh);
    Quelmarin_MetricsStep(client);
    LOG_Flush();
    EXPECT_EQ(ReadTextFile(log).find("otro programa"), std::string::npos) << ReadTextFile(log);

    Client other;
    other.settings.Name = "QM02";
    other.settings.WorkingDirectory = dir / "other";
    other.settings.MetricsFile = metricsPath;
    fs::create_directory(other.settings.WorkingDirectory);
    Quelmarin_StartMetrics(other);
    Quelmarin_MetricsStep(other);
    for (int i = 0; i < 2; ++i) {
        WrittenAgo(kMetricsRefresh);
        Quelmarin_MetricsStep(client);
        other.metrics.lastWrite -= kMetricsRefresh;
        Quelmarin_MetricsStep(other);
    }
    LOG_Close();
    const std::string text = ReadTextFile(log);
    const std::string said = "archivo de metricas [" + metricsPath + "] grabado tambien por otro";
    const size_t first = text.find(said);
    ASSERT_NE(first, std::string::npos) << text;
    const size_t second = text.find(said, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find(said, second + 1), std::string::npos) << text;
}

// Without a metrics file the counts are saved at most every
// kCountersSaveEvery (not for each request), and at the stop.
TEST_F(MetricsFile, CountsAreSavedCheaplyWithoutAFile) {
    client.settings.MetricsFile.clear();
    client.counters.CountRequest(RequestOutcome::Accepted);
    Quelmarin_MetricsStep(client);
    EXPECT_EQ(COUNTERS_Read(work).accepted, 1);
    client.loop.WakeBy.reset();
    client.counters.CountRequest(RequestOutcome::Accepted);
    Quelmarin_MetricsStep(client);
    EXPECT_EQ(COUNTERS_Read(work).accepted, 1);
    ASSERT_TRUE(client.loop.WakeBy.has_value());
    EXPECT_EQ(*client.loop.WakeBy, client.metrics.lastSave + kCountersSaveEvery);
    Quelmarin_StopMetrics(client);
    EXPECT_EQ(COUNTERS_Read(work).accepted, 2);
    EXPECT_FALSE(fs::exists(metricsPath));
}

// A queue left by a version without the counts (an upgrade): its records
// age from the queue's last change as the start finds it, not from the
// last record a later request appends.
TEST_F(MetricsFile, AQueueFromBeforeTheCountsAgesFromTheStart) {
    const std::string queue = FILE_JoinPath({work, kQueueFileName});
    WriteTextFile(queue, "|G99=000020|G52=G20260000001|\n|G99=000020|G52=G20260000002|\n");
    const int64_t twoDaysAgo = static_cast<int64_t>(time(nullptr)) - 2 * 86400;
    SetModified(queue, twoDaysAgo);
    Quelmarin_StartMetrics(client);
    WriteTextFile(queue, ReadTextFile(queue) + "|G99=000020|G52=G20260000003|\n");
    client.counters.NumberGiven("G20260000003", static_cast<int64_t>(time(nullptr)));
    Quelmarin_MetricsStep(client);
    const std::string text = Metrics();
    const size_t at = text.find("\nquelmarin_queue_oldest_age_seconds{");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t value = text.find("} ", at) + 2;
    EXPECT_GE(std::atoll(text.c_str() + value), 2 * 86400) << text;
    // Kept across a restart, however the queue changes meanwhile.
    EXPECT_EQ(COUNTERS_Read(work).given.at("G20260000001"), twoDaysAgo);
}

// Own numbers stop counting towards the queue's age once it is gone.
TEST_F(MetricsFile, ADrainedQueueForgetsItsNumbers) {
    client.counters.NumberGiven("G20260000001", kNow);
    WriteTextFile(FILE_JoinPath({work, kQueueFileName}), "|G99=000020|G52=G20260000001|\n");
    Quelmarin_MetricsStep(client);
    EXPECT_EQ(client.counters.Values().given.size(), 1u);
    fs::remove(FILE_JoinPath({work, kQueueFileName}));
    Quelmarin_MetricsStep(client);
    EXPECT_TRUE(client.counters.Values().given.empty());
}

// Counts that fall because their file was damaged or could not be read
// (the monitoring sees a counter reset) are said in the log at the start;
// a whole file says nothing.
TEST(MetricsStart, DamagedCountsAreSaidInTheLog) {
    struct Case {
        const char* name;
        std::function<void(const std::string& work)> prepare;
        const char* logged;  // "" when nothing is
    };
    const Case cases[] = {
        {"whole",
         [](const std::string& work) {
             WriteTextFile(FILE_JoinPath({work, kCountersFileName}), "requests_accepted\t12\n");
         },
         ""},
        {"a figure damaged",
         [](const std::string& work) {
             WriteTextFile(FILE_JoinPath({work, kCountersFileName}),
                           "requests_accepted\t12\nrequests_refused\t1\x01\n");
         },
         "] da\xf1"
         "ado: 1 lineas ilegibles"},
        {"not readable",
         [](const std::string& work) {
             fs::create_directory(FILE_JoinPath({work, kCountersFileName}));
         },
         "] ilegible: los contadores de las metricas empiezan de cero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string work = dir / "work";
        fs::create_directory(work);
        c.prepare(work);
        const std::string log = dir / "client.log";
        LOG_Open(1, 1, (log + ",0,80").c_str());
        Client client;
        client.settings.WorkingDirectory = work;
        Quelmarin_StartMetrics(client);
        LOG_Close();
        const std::string text = ReadTextFile(log);
        if (*c.logged == '\0') {
            EXPECT_EQ(text.find(kCountersFileName), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(std::string(kCountersFileName) + c.logged), std::string::npos)
                << text;
        }
    }
}

// --status --format prometheus on a working directory, on standard output
// or into a file: the exit status is --status's.
TEST(MetricsStatus, WritesTheMetricsWhereAsked) {
    ScratchDir dir;
    const std::string work = dir / "work";
    fs::create_directory(work);
    const std::string before = fs::current_path().string();
    WriteTextFile(FILE_JoinPath({work, kInterruptedListName}), "r.xml\t./r.xml\n");
    Settings settings;
    settings.WorkDir = work;
    settings.MetricsFile = dir / "out.prom";
    EXPECT_EQ(Quelmarin_MetricsStatus(settings, kNow), kStatusNeedsAPerson);
    fs::current_path(before);
    const std::string text = ReadTextFile(dir / "out.prom");
    // Labelled with the working directory as the platform shows it.
    EXPECT_NE(text.find("\nquelmarin_requests_interrupted{instance_name=\""), std::string::npos);
    EXPECT_NE(text.find(",client=\"\"} 1\n# HELP quelmarin_files_set_aside "), std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");

    settings.WorkDir = dir / "missing";
    EXPECT_EQ(Quelmarin_MetricsStatus(settings, kNow), kStatusUnreadable);
    const std::string unreadable = ReadTextFile(dir / "out.prom");
    EXPECT_NE(unreadable.find(",reason=\"unreadable\"} 1\n"), std::string::npos) << unreadable;

    settings.WorkDir = work;
    settings.MetricsFile = dir / "no-such-directory/out.prom";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Quelmarin_MetricsStatus(settings, kNow), -1);
    const std::string error = ::testing::internal::GetCapturedStderr();
    fs::current_path(before);
    EXPECT_NE(error.find("quelmarin: --metrics-file "), std::string::npos) << error;
}

}  // namespace
