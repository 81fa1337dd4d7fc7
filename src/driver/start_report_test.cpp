// The client's run as a service runs it: a start-up failure reported to the
// event log with what the client said on standard error, a good run as a
// start and a stop. In this process, with the event log's test double.
#include "driver/start_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/quelmarin.h"
#include "log/event_log_test_support.h"
#include "scratch_dir.h"

namespace {

class StartReport : public ::testing::Test {
  protected:
    StartReport() : cwd_(std::filesystem::current_path()) {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(out);
    }
    // A run with --workdir changes this process's directory.
    ~StartReport() override { std::filesystem::current_path(cwd_); }

    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), "quelmarin");
        std::vector<char*> pointers;
        for (std::string& arg : args) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        return Quelmarin_MainReportingStartFailure(static_cast<int>(args.size()), pointers.data(),
                                                   Quelmarin_Main);
    }

    std::filesystem::path cwd_;
    ScratchDir dir;
    std::string in = dir / "in";
    std::string out = dir / "out";
    std::string log = dir / "client.log";
    RecordedEvents events;
};

TEST_F(StartReport, AFailedStartUpIsReportedWithWhatTheClientSaid) {
    const struct {
        std::vector<std::string> args;
        std::string reason;  // in the entry's text
    } cases[] = {
        // The parser's own words, and the log named before the fault has them too.
        {{"-l", log + ",0,80", "-n", "X", "-r", in, "-o", out, "-C", "0"}, "-C"},
        // Refused silently on a console: the entry says what is missing.
        {{"-l", log + ",0,80", "-n", "X", "-r", in}, "missing"},
    };
    for (const auto& c : cases) {
        events.entries.clear();
        std::filesystem::remove(log);
        EXPECT_NE(Run(c.args), 0);
        ASSERT_EQ(events.Of(EventId::StartFailed).size(), 1u) << c.reason;
        const std::string& text = events.Of(EventId::StartFailed)[0]->text;
        EXPECT_EQ(text.rfind("exit status 255: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_TRUE(events.Of(EventId::Started).empty());
        const std::string logged = ReadTextFile(log);
        EXPECT_NE(logged.find("\tERROR\tQuelmarin_Main no se pudo iniciar: "), std::string::npos)
            << logged;
    }
}

TEST_F(StartReport, ARunIsReportedAsAStartAndAStop) {
    WriteTextFile(in + "/QUELMARINSTOP.tmp", "");
    EXPECT_EQ(Run({"--workdir", dir.path(), "-n", "X", "-r", in, "-o", out, "-l", log + ",0,80",
                   "-i", "127.0.0.1:9"}),
              0);
    ASSERT_EQ(events.entries.size(), 2u);
    EXPECT_EQ(events.entries[0].id, EventId::Started);
    EXPECT_NE(events.entries[0].text.find("client [X]"), std::string::npos);
    EXPECT_EQ(events.entries[1].id, EventId::Stopped);
    EXPECT_NE(events.entries[1].text.find("exit status 0"), std::string::npos);
}

}  // namespace
