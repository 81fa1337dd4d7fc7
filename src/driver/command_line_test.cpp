/*
 * Runs the client's command line parser in-process and compares its result, the settings it filled
 * and the text it printed with what each option should give. Parse is the single way in: it builds
 * an argv, captures both output streams around the call and hands everything back as one Parsed
 * value. Required puts the three options a normal client run needs in front of a test's own, so
 * that a row can name just what it is about. Most tests walk a table of argument lists under a
 * SCOPED_TRACE that names the failing row. The tests share process-wide state, namely getopt's
 * position, the open log and the environment, so a test that changes the log or the environment
 * puts it back before it goes on.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "scratch_dir.h"

namespace {

// getopt reports an unknown option itself, in its own words: glibc's, or
// mingw-w64's on Windows.
#ifdef _WIN32
constexpr const char* kUnknownOptionText = "unknown option";
#else
constexpr const char* kUnknownOptionText = "invalid option";
#endif

// What one parser run left behind. Settings starts default-constructed, so a field the parser did
// not touch shows its default; out and err hold everything printed to standard output and standard
// error during the call.
struct Parsed {
    CommandLineResult result;
    Settings settings;
    std::string out;
    std::string err;
};

// Takes the arguments by value because getopt wants writable char pointers and reorders the
// pointer array. The copies in args back the pointers in argv, so args must not grow or shrink
// once the loop below has run.
Parsed Parse(std::vector<std::string> args) {
    // The program name has to be in place before any pointer is taken: inserting at the front
    // moves the strings, and a pointer taken earlier would no longer belong to its argument.
    args.insert(args.begin(), "quelmarin");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // The array ends in a null pointer, as the one main receives does. The count passed below is
    // args.size(), which leaves this entry out; argv.size() would be one too many.
    argv.push_back(nullptr);
    Parsed parsed;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    parsed.result =
        Quelmarin_ParseCommandLine(static_cast<int>(args.size()), argv.data(), parsed.settings);
    // Both captures have to be fetched, since GoogleTest refuses a second capture of a stream
    // whose first is still running, and the next call of Parse starts new ones.
    parsed.err = ::testing::internal::GetCapturedStderr();
    parsed.out = ::testing::internal::GetCapturedStdout();
    return parsed;
}

// The extra options go after the required ones, so a row can override them. Required({"-n", "AB"})
// gives -n QM01 -r /in -o /out -n AB, and the later name wins.
std::vector<std::string> Required(std::vector<std::string> more) {
    std::vector<std::string> args{"-n", "QM01", "-r", "/in", "-o", "/out"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

using Strings = std::vector<std::string>;

// Pins the default of each setting listed. Other tests lean on these: -g gw without a port is
// expected to leave 8000 from here.
TEST(CommandLine, RequiredOptionsAloneGiveTheDefaults) {
    Parsed p = Parse(Required({}));
    ASSERT_EQ(p.result, CommandLineResult::Run);
    const Settings& s = p.settings;
    EXPECT_EQ(s.Name, "QM01");
    EXPECT_EQ(s.RootPathIn, "/in");
    EXPECT_EQ(s.RootPathOut, "/out");
    EXPECT_EQ(s.HostGateway, "localhost");
    EXPECT_EQ(s.PortGateway, 8000);
    EXPECT_EQ(s.HostGateway1, "");
    EXPECT_EQ(s.PortGateway1, 8000);
    EXPECT_EQ(s.HostGateway2, "");
    EXPECT_EQ(s.PortGateway2, 8000);
    EXPECT_EQ(s.RootPathBackup, "");
    EXPECT_TRUE(s.Terminals.empty());
    EXPECT_EQ(s.WaitTimeout, 21600000);
    EXPECT_EQ(s.WaitMode, 0);
    EXPECT_EQ(s.KeepAliveInterval, 0);
    EXPECT_EQ(s.MaxTroqueles, 2);
    EXPECT_FALSE(s.FixedWidthResponses);
    EXPECT_EQ(s.KeepAliveCodeFarm, "");
    EXPECT_EQ(s.ConnectivityHosts.size(), 3u);
    EXPECT_EQ(s.ConnectTimeout, 5);
    EXPECT_EQ(s.AnswerTimeout, 30);
    EXPECT_EQ(s.ForwardPeriod, 7200);
    // A successful parse is silent on both streams. Joining the two texts checks them in one go
    // and shows whichever was not empty.
    EXPECT_EQ(p.out + p.err, "");
}

TEST(CommandLine, OptionValuesGiveTheseSettings) {
    // The check is a function because each row looks at different settings. A row vouches for the
    // fields it names and says nothing about the rest.
    struct Case {
        Strings more;
        std::function<void(const Settings&)> check;
    };
    // Numbers are read as atoi would, so "gw:x" gives port 0, "  42ms" gives 42, and a port of
    // 99999999999 stops at INT32_MAX. -L turns fixed width on when its number is 1: " +1x" does,
    // "2" and "yes" do not. -w keeps the low 16 bits: 65537 is 65536 + 1 and comes out as 1.
    const Case cases[] = {
        {{"-g", "gw"},
         [](const Settings& s) {
             EXPECT_EQ(s.HostGateway, "gw");
             EXPECT_EQ(s.PortGateway, 8000);
         }},
        {{"-g", "gw:90"},
         [](const Settings& s) {
             EXPECT_EQ(s.HostGateway, "gw");
             EXPECT_EQ(s.PortGateway, 90);
         }},
        {{"-g", ":90"},
         [](const Settings& s) {
             // An empty host before the colon is taken as given; it replaces the default localhost
             // instead of leaving it in place.
             EXPECT_EQ(s.HostGateway, "");
             EXPECT_EQ(s.PortGateway, 90);
         }},
        {{"-g", "gw:90:7"},
         [](const Settings& s) {  // first ":" splits; atoi stops at ":"
             EXPECT_EQ(s.HostGateway, "gw");
             EXPECT_EQ(s.PortGateway, 90);
         }},
        {{"-g", "gw:x"}, [](const Settings& s) { EXPECT_EQ(s.PortGateway, 0); }},
        {{"-g", "gw:99999999999"}, [](const Settings& s) { EXPECT_EQ(s.PortGateway, INT32_MAX); }},
        {{"-h", "a:1", "-k", "b"},
         [](const Settings& s) {
             EXPECT_EQ(s.HostGateway1, "a");
             EXPECT_EQ(s.PortGateway1, 1);
             EXPECT_EQ(s.HostGateway2, "b");
             EXPECT_EQ(s.PortGateway2, 8000);
         }},
        {{"-t", "A,B,C"},
         [](const Settings& s) {
             EXPECT_EQ(s.Terminals, (Strings{"A", "B", "C"}));
         }},
        {{"-t", "A,,B"},
         [](const Settings& s) {
             // Empty items count. Two commas in a row give an empty string between A and B, so the
             // positions of later items do not shift.
             EXPECT_EQ(s.Terminals, (Strings{"A", "", "B"}));
         }},
        {{"-t", "A,"},
         [](const Settings& s) {
             // A trailing comma opens one more item, which is empty, so "A," is a list of two.
             EXPECT_EQ(s.Terminals, (Strings{"A", ""}));
         }},
        {{"-t", "X"}, [](const Settings& s) { EXPECT_EQ(s.Terminals, (Strings{"X"})); }},
        {{"-t", "A,B,C", "-t", "D"},
         [](const Settings& s) {  // the later list replaces
             EXPECT_EQ(s.Terminals, (Strings{"D"}));
         }},
        {{"-a", "p,,q"},
         [](const Settings& s) {
             EXPECT_EQ(s.OptionA, (Strings{"p", "", "q"}));
         }},
        {{"-L", "1"}, [](const Settings& s) { EXPECT_TRUE(s.FixedWidthResponses); }},
        {{"-L", " +1x"}, [](const Settings& s) { EXPECT_TRUE(s.FixedWidthResponses); }},
        {{"-L", "2"}, [](const Settings& s) { EXPECT_FALSE(s.FixedWidthResponses); }},
        {{"-L", "yes"}, [](const Settings& s) { EXPECT_FALSE(s.FixedWidthResponses); }},
        {{"-p", "-1"}, [](const Settings& s) { EXPECT_EQ(s.KeepAliveInterval, -1); }},
        {{"-T", "  42ms"}, [](const Settings& s) { EXPECT_EQ(s.WaitTimeout, 42); }},
        {{"-T", "0"}, [](const Settings& s) { EXPECT_EQ(s.WaitTimeout, 0); }},
        {{"-T", " -7"}, [](const Settings& s) { EXPECT_EQ(s.WaitTimeout, -7); }},
        {{"-w", "3"}, [](const Settings& s) { EXPECT_EQ(s.WaitMode, 3); }},
        {{"-w", "65537"}, [](const Settings& s) { EXPECT_EQ(s.WaitMode, 1); }},
        {{"-c", "-5"}, [](const Settings& s) { EXPECT_EQ(s.MaxTroqueles, -5); }},
        {{"-b", "/bk", "-F", "FARM1"},
         [](const Settings& s) {
             EXPECT_EQ(s.RootPathBackup, "/bk");
             EXPECT_EQ(s.KeepAliveCodeFarm, "FARM1");
         }},
        {{"-n", "AB"}, [](const Settings& s) { EXPECT_EQ(s.Name, "AB"); }},  // later -n replaces
        {{"-i", "127.0.0.1:1,127.0.0.1:2"},
         [](const Settings& s) {
             EXPECT_EQ(s.ConnectivityHosts, (Strings{"127.0.0.1:1", "127.0.0.1:2"}));
         }},
        {{"-C", "2", "-R", "9", "-P", "0"},
         [](const Settings& s) {
             EXPECT_EQ(s.ConnectTimeout, 2);
             EXPECT_EQ(s.AnswerTimeout, 9);
             // 0 is a valid value for -P, while the refusal table below turns down -1 for it and 0
             // for -C.
             EXPECT_EQ(s.ForwardPeriod, 0);
         }},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.more) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        Parsed p = Parse(Required(c.more));
        // ASSERT leaves the whole test, so the rows after a failed parse do not run. The parser's
        // own message is added to the report to show why it refused.
        ASSERT_EQ(p.result, CommandLineResult::Run) << p.err;
        c.check(p.settings);
    }
}

// The accepted side of each limit; the next test goes one step past them. Name 4, paths 128,
// gateway host 127, 16 terminals of 99 characters, and 199 for -a.
TEST(CommandLine, ValuesUpToTheCapacitiesAreTaken) {
    // Used for its size alone: the loop below builds sixteen items of 99 characters joined by 15
    // commas, 16 * 99 + 15 = 1599 characters in one argument.
    Strings sixteen(16, "T");
    std::string list;
    for (size_t i = 0; i < sixteen.size(); ++i) {
        list += (i > 0 ? "," : "") + std::string(99, 'x');
    }
    // Does not go through Required, because -n, -r and -o are themselves at their limits here.
    Parsed p = Parse({"-n", "ABCD", "-r", std::string(128, 'i'), "-o", std::string(128, 'o'), "-g",
                      std::string(127, 'h') + ":1", "-t", list, "-a", std::string(199, 'a')});
    ASSERT_EQ(p.result, CommandLineResult::Run) << p.err;
    EXPECT_EQ(p.settings.Terminals.size(), 16u);
    EXPECT_EQ(p.settings.Terminals[15].size(), 99u);
}

// Each row is one option and one value, appended to a command line that is otherwise complete, so
// the failure comes from that pair.
TEST(CommandLine, ValuesBeyondTheCapacitiesAreRefusedWithAMessage) {
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += i > 0 ? ",T" : "T";
    }
    // The length rows are one past what the previous test accepts, such as 5 characters for -n or
    // 17 terminals. -T refuses text without a digit although a plain "0" is accepted. 9000000000G
    // is 9000000000 * 2^30, about 9.66e18: it would fit an unsigned 64-bit number but exceeds the
    // signed maximum of about 9.22e18.
    const Strings cases[] = {
        {"-n", "ABCDE"},
        {"-r", std::string(129, 'i')},
        {"-o", std::string(129, 'o')},
        {"-b", std::string(129, 'b')},
        {"-g", std::string(128, 'h') + ":1"},
        {"-h", std::string(128, 'h')},
        {"-F", std::string(128, 'f')},
        {"-t", seventeen},
        {"-t", "A," + std::string(100, 'x')},
        {"-a", std::string(200, 'a')},
        {"-i", "127.0.0.1:1,127.0.0.1:2,127.0.0.1:3,127.0.0.1:4"},
        {"-i", "127.0.0.1"},
        {"-C", "0"},
        {"-R", "2147484"},
        {"-P", "-1"},
        {"-T", "abc"},  // read as 0, it would make the idle client spin
        {"-T", ""},
        {"-T", "-"},
        // An instance name becomes part of paths and unit names.
        {"--instance", ""},
        {"--instance", "../etc"},
        {"--instance", "a b"},
        {"--instance", std::string(23, 'n')},
        {"--instance", "farm.centro"},
        // A log size cap of nothing, below nothing, or past any file.
        {"--log-max-size", "0"},
        {"--log-max-size", "0K"},
        {"--log-max-size", "-5"},
        {"--log-max-size", ""},
        {"--log-max-size", "10MB"},
        {"--log-max-size", "1.5M"},
        {"--log-max-size", "99999999999999999999"},
        {"--log-max-size", "9000000000G"},
        {"--log-keep", "0"},
        {"--log-keep", "-1"},
        {"--log-keep", "1000"},
        {"--log-keep", "3x"},
        {"--log-keep", "99999999999"},
    };
    for (const Strings& more : cases) {
        // Values run up to 200 characters, so the trace shows the first 20. substr(0, 20) is also
        // fine for the empty values, where it gives an empty string.
        SCOPED_TRACE(more[0] + " " + more[1].substr(0, 20));
        Parsed p = Parse(Required(more));
        EXPECT_EQ(p.result, CommandLineResult::Fail);
        // The message has to open with the program and the option at fault. The reason after that
        // is not compared, so its wording may change without touching this table.
        EXPECT_NE(p.err.find("quelmarin: option " + more[0]), std::string::npos) << p.err;
    }
}

// The log's size cap goes with a log file, in whichever order the options
// come; --log-keep alone would promise a rotation that never comes.
TEST(CommandLine, LogSizeCapNeedsALogFileAndTakesUnits) {
    // Declared first, so the directory outlives every log opened in it during the test.
    ScratchDir dir;
    const std::string log = dir / "q.log";
    struct Case {
        Strings more;
        uint64_t maxSize;
        int32_t keep;
    };
    // Units are powers of 1024 in either case: 10M is 10 * 1024 * 1024 = 10485760 and 64k is
    // 65536. A cap without --log-keep keeps 5 files, and without a cap both settings are 0. The 2G
    // row shifts a uint64_t because 2 << 30 is 2^31, one more than a 32-bit int holds.
    const Case taken[] = {
        {{"-l", log + ",0,80", "--log-max-size", "1048576"}, 1048576, 5},
        {{"--log-max-size", "10M", "--log-keep", "3", "-l", log}, 10485760, 3},
        {{"--log-max-size", "64k", "-l", log, "--log-keep", "999"}, 65536, 999},
        {{"--log-max-size", "2G", "-l", log}, uint64_t{2} << 30, 5},
        {{"-l", log}, 0, 0},
        // A later range without a file keeps the file.
        {{"-l", log, "--log-max-size", "4096", "-l", ",0,80"}, 4096, 5},
    };
    for (const Case& c : taken) {
        SCOPED_TRACE(c.more[1]);
        Parsed p = Parse(Required(c.more));
        // -l opens the log while parsing, so it is closed here, ahead of the ASSERT that may leave
        // the test. Otherwise the log would stay open into the next row and past the life of its
        // directory.
        LOG_Close();
        ASSERT_EQ(p.result, CommandLineResult::Run) << p.err;
        EXPECT_EQ(p.settings.LogMaxSize, c.maxSize);
        EXPECT_EQ(p.settings.LogKeep, c.keep);
    }
    // Shows what counts as a log file: ",0,80" is a -l value with an empty file part, so a cap
    // next to it is refused just as if -l were absent.
    const std::pair<Strings, std::string> refused[] = {
        {{"--log-keep", "3", "-l", log}, "option --log-keep goes with --log-max-size"},
        {{"--log-max-size", "1M"}, "option --log-max-size needs a log file"},
        {{"--log-max-size", "1M", "-l", ",0,80"}, "option --log-max-size needs a log file"},
    };
    for (const auto& [more, message] : refused) {
        SCOPED_TRACE(message);
        Parsed p = Parse(Required(more));
        // A refused command line may have opened the log too: in the first row -l is read before
        // the combination is turned down.
        LOG_Close();
        EXPECT_EQ(p.result, CommandLineResult::Fail);
        EXPECT_NE(p.err.find("quelmarin: " + message), std::string::npos) << p.err;
    }
}

TEST(CommandLine, ParserErrorsAndMissingRequiredOptionsFail) {
    Parsed unknown = Parse(Required({"-x", "1"}));
    EXPECT_EQ(unknown.result, CommandLineResult::Fail);
    EXPECT_NE(unknown.err.find(kUnknownOptionText), std::string::npos) << unknown.err;

    // -t has to be the last word. With anything after it, getopt would take that word as the value
    // and report nothing.
    Parsed noArgument = Parse(Required({"-t"}));
    EXPECT_EQ(noArgument.result, CommandLineResult::Fail);
    EXPECT_NE(noArgument.err.find("requires an argument"), std::string::npos) << noArgument.err;

    // A missing required option fails without a message, unlike the two errors above. The rows
    // leave out all three options, then each in turn; the last shows that an empty name counts as
    // missing.
    const Strings silent[] = {
        {},
        {"-r", "/in", "-o", "/out"},
        {"-n", "QM01", "-o", "/out"},
        {"-n", "QM01", "-r", "/in"},
        {"-n", "", "-r", "/in", "-o", "/out"},
    };
    for (const Strings& args : silent) {
        Parsed p = Parse(args);
        EXPECT_EQ(p.result, CommandLineResult::Fail);
        EXPECT_EQ(p.out + p.err, "");
    }
}

// --status needs none of the client's required options, --resubmit-interrupted
// only the input directory; --json goes with --status alone.
TEST(CommandLine, OneOffCommands) {
    struct Case {
        Strings args;
        CommandLineResult result;
        Settings::RunCommand command;
        const char* message;  // on standard error, "" for none
    };
    using C = Settings::RunCommand;
    // In rows that fail, the command column is not compared. The 22-character instance name is the
    // longest accepted: with the 10 characters of "quelmarin-" it makes 32, and the refusal table
    // above has 23.
    const Case cases[] = {
        {{"--status"}, CommandLineResult::Run, C::Status, ""},
        {{"--status", "--json", "--workdir", "w", "-r", "/in", "-P", "60"},
         CommandLineResult::Run,
         C::Status,
         ""},
        {{"--resubmit-interrupted", "-r", "/in"},
         CommandLineResult::Run,
         C::ResubmitInterrupted,
         ""},
        {{"--resubmit-interrupted"},
         CommandLineResult::Fail,
         C::ResubmitInterrupted,
         "--resubmit-interrupted needs -r input-dir"},
        {{"--status", "--resubmit-interrupted", "-r", "/in"},
         CommandLineResult::Fail,
         C::Status,
         "exclude each other"},
        {Required({"--json"}), CommandLineResult::Fail, C::Run, "--json goes with --status"},
        {{"--status", "--instance", "front-2"}, CommandLineResult::Run, C::Status, ""},
        // The longest name whose group quelmarin-NAME a system still takes.
        {{"--status", "--instance", "Farmacia_Centro-Sur_22"}, CommandLineResult::Run, C::Status, ""},
        {Required({"--instance", "a"}), CommandLineResult::Fail, C::Run,
         "--instance goes with --status"},
        {Required({"--workdir", ""}), CommandLineResult::Fail, C::Run,
         "option --workdir: empty directory name"},
        {Required({"--workdir", "../w"}), CommandLineResult::Run, C::Run, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.result, c.result);
        if (c.result == CommandLineResult::Run) {
            EXPECT_EQ(p.settings.Command, c.command);
        }
        // An empty message means that nothing may be printed. It needs its own branch, since
        // find("") succeeds in any text and would let stray output pass.
        if (*c.message == '\0') {
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        }
    }
    // The table compares the command and the message but not the values, so its fullest --status
    // line is parsed again to see that they arrive in the settings.
    Parsed all = Parse({"--status", "--json", "--workdir", "w", "-r", "/in", "-P", "60"});
    EXPECT_TRUE(all.settings.StatusJson);
    EXPECT_EQ(all.settings.WorkDir, "w");
    EXPECT_EQ(all.settings.RootPathIn, "/in");
    EXPECT_EQ(all.settings.ForwardPeriod, 60);
    // The directory is stored as written; the parser does not resolve the "..".
    EXPECT_EQ(Parse(Required({"--workdir", "../w"})).settings.WorkDir, "../w");
}

// --format prometheus and --metrics-file: the status as metrics, on
// standard output or into a file, and the running client's metrics file.
TEST(CommandLine, MetricsOptions) {
    struct Case {
        Strings args;
        CommandLineResult result;
        bool json;
        bool prometheus;
        const char* metricsFile;
        const char* message;  // on standard error, "" for none
    };
    // Where --json and --format meet, the later one decides and clears the other, so the two flags
    // are not both set in any accepted row. --metrics-file selects prometheus by itself under
    // --status, but leaves that flag off for the running client. An explicit --json next to it is
    // an error rather than overridden.
    const Case cases[] = {
        {{"--status", "--format", "prometheus"}, CommandLineResult::Run, false, true, "", ""},
        {{"--status", "--format", "json"}, CommandLineResult::Run, true, false, "", ""},
        {{"--status", "--format", "text"}, CommandLineResult::Run, false, false, "", ""},
        {{"--status", "--json", "--format", "prometheus"},
         CommandLineResult::Run,
         false,
         true,
         "",
         ""},
        {{"--status", "--format", "prometheus", "--json"},
         CommandLineResult::Run,
         true,
         false,
         "",
         ""},
        {{"--status", "--metrics-file", "m.prom"},
         CommandLineResult::Run,
         false,
         true,
         "m.prom",
         ""},
        {Required({"--metrics-file", "/var/lib/x/q.prom"}), CommandLineResult::Run, false, false,
         "/var/lib/x/q.prom", ""},
        // An installer passes its property set or not: empty is none.
        {Required({"--metrics-file", ""}), CommandLineResult::Run, false, false, "", ""},
        {{"--status", "--format", "xml"},
         CommandLineResult::Fail,
         false,
         false,
         "",
         "option --format: \"xml\" is not text, json or prometheus"},
        {Required({"--format", "prometheus"}), CommandLineResult::Fail, false, false, "",
         "--format goes with --status or --check"},
        {{"--check", "--format", "prometheus", "a.xml"},
         CommandLineResult::Fail,
         false,
         false,
         "",
         "--format prometheus goes with --status"},
        {{"--status", "--json", "--metrics-file", "m.prom"},
         CommandLineResult::Fail,
         false,
         false,
         "",
         "--metrics-file writes the prometheus format"},
        {{"--resubmit-interrupted", "-r", "/in", "--metrics-file", "m"},
         CommandLineResult::Fail,
         false,
         false,
         "",
         "--metrics-file goes with the client or --status"},
        {Required({"--metrics-file", std::string(201, 'm')}), CommandLineResult::Fail, false, false,
         "", "option --metrics-file: value longer than 200"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            // Cut to 20 characters because one row carries a file name of 201, one past the limit
            // of 200.
            line += arg.substr(0, 20) + " ";
        }
        SCOPED_TRACE(line);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.result, c.result);
        // The json, prometheus and metricsFile columns mean something only for accepted rows; in
        // the others they are fillers.
        if (c.result == CommandLineResult::Run) {
            EXPECT_EQ(p.settings.StatusJson, c.json);
            EXPECT_EQ(p.settings.StatusPrometheus, c.prometheus);
            EXPECT_EQ(p.settings.MetricsFile, c.metricsFile);
        }
        if (*c.message == '\0') {
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        }
    }
    const Parsed help = Parse({"--help"});
    // The two leading spaces and the line end are part of the match, so each option must stand on
    // a help line of its own, with its argument spelled exactly like this.
    for (const char* option : {"  --metrics-file file\n", "  --format text|json|prometheus\n"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

TEST(CommandLine, OptionsAfterOtherArgumentsAreReadUnlessPosixlyCorrect) {
    Strings args{"stray", "-n", "QM01", "-r", "/in", "-o", "/out"};
    EXPECT_EQ(Parse(args).result, CommandLineResult::Run);
    // With this variable set, getopt stops at the first word that is not an option. That is
    // "stray", so -n, -r and -o go unread and the parse fails for want of them.
    setenv("POSIXLY_CORRECT", "1", 1);
    Parsed strict = Parse(args);
    // Removed before the result is checked, so that the parse below and later tests in this
    // process get the permuting behaviour again.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(strict.result, CommandLineResult::Fail);
    EXPECT_EQ(Parse(args).result, CommandLineResult::Run);  // the parser starts over each time
}

TEST(CommandLine, HelpAndVersion) {
    Parsed help = Parse({"--help"});
    EXPECT_EQ(help.result, CommandLineResult::Help);
    // Searching backwards from position 0 can match at the very start only, so this asks whether
    // the help begins with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: quelmarin -n name -r input-dir -o output-dir", 0), 0u);
    for (const char* option : {"-g ",        "-h ",
                               "-k ",        "-b ",
                               "-t ",        "-T ",
                               "-w ",        "-p ",
                               "-P ",        "-c ",
                               "-L ",        "-F ",
                               "-l ",        "-i ",
                               "-C ",        "-R ",
                               "-a ",        "--version",
                               "--workdir ", "--status ",
                               "--json ",    "--resubmit-interrupted"}) {
        // The two spaces in front tie the match to the indented option list; the usage line
        // separates its options by one space and does not satisfy it.
        EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;
    }
    // --version wins over an otherwise complete command line: the result is Version, not Run.
    Parsed version = Parse(Required({"--version"}));
    EXPECT_EQ(version.result, CommandLineResult::Version);
    EXPECT_EQ(version.out, std::string("quelmarin ") + QUELMARIN_VERSION + "\n");
}

}  // namespace
