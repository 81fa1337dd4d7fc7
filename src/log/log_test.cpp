#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

// gtest's own regular expressions are POSIX ones on Linux and a much
// smaller dialect on Windows; std::regex reads the patterns alike on both.
MATCHER_P(MatchesRegex, pattern, "matches " + ::testing::PrintToString(pattern)) {
    return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

class LogTest : public ::testing::Test {
  protected:
    void TearDown() override { LOG_Close(); }

    std::string Open(const std::string& range, int min = 1, int max = 1) {
        std::string spec = logPath + range;
        LOG_Open(min, max, spec.c_str());
        return spec;
    }
    // What the file holds once the gathered lines are written out.
    std::string Written() const {
        LOG_Flush();
        return OnDisk();
    }
    // What the file holds now.
    std::string OnDisk() const { return ReadTextFile(logPath); }

    ScratchDir dir;
    std::string logPath = dir / "client.log";
};

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(LogTest, LineIsTimestampTabLevelNameTabMessage) {
    Open(",0,80");
    LOG_Write(57, "Name=[%s] %d", "QM01", 7);
    LOG_Write(57, "%s", "");
    const char* empty = "";  // a literal "" would trip -Wformat-zero-length
    LOG_Write(57, empty);
    LOG_Write(3, "no name");
    LOG_Write(57, nullptr);  // a null format writes nothing
    std::string expected = std::string("^") + kStamp + "\tINFO\tName=\\[QM01\\] 7\n" + kStamp +
                           "\tINFO\t\n" + kStamp + "\tINFO\t\n" + kStamp + "\t\tno name\n$";
    EXPECT_THAT(Written(), MatchesRegex(expected));
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
    Open(",0,80");
    std::string big(5000, 'x');
    LOG_Write(57, "%s|", big.c_str());
    std::string text = Written();
    EXPECT_NE(text.find(big + "|\n"), std::string::npos);
}

TEST_F(LogTest, RangeFiltersAndLevelZeroIsAlwaysWritten) {
    Open(",50,60");
    for (int level : {49, 50, 57, 60, 61, 77, 0}) {
        LOG_Write(level, "level %d", level);
    }
    std::string text = Written();
    EXPECT_NE(text.find("\tINFO\tlevel 50\n"), std::string::npos);
    EXPECT_NE(text.find("\tINFO\tlevel 57\n"), std::string::npos);
    EXPECT_NE(text.find("\tINFO\tlevel 60\n"), std::string::npos);
    EXPECT_NE(text.find("\tPANIC\tlevel 0\n"), std::string::npos);
    EXPECT_EQ(text.find("level 49"), std::string::npos);
    EXPECT_EQ(text.find("level 61"), std::string::npos);
    EXPECT_EQ(text.find("level 77"), std::string::npos);
    EXPECT_TRUE(LOG_Enabled(0));
    EXPECT_TRUE(LOG_Enabled(55));
    EXPECT_FALSE(LOG_Enabled(77));
}

// Progress and debug lines are gathered and written in one block at a flush
// point; a failure line goes out at once, after what was gathered before it.
TEST_F(LogTest, LinesAreGatheredUntilAFlushAndFailuresAreWrittenAtOnce) {
    Open(",0,80");
    LOG_Write(77, "debug one");
    LOG_Write(57, "progress two");
    EXPECT_EQ(OnDisk(), "");
    LOG_Flush();
    EXPECT_THAT(OnDisk(), MatchesRegex(std::string("^") + kStamp + "\tDEBUG\tdebug one\n" + kStamp +
                                       "\tINFO\tprogress two\n$"));

    struct Case {
        int level;
        const char* name;
    };
    // The failure levels in use and the edges of the WARNING names.
    const Case immediate[] = {{0, "PANIC"},  {3, ""},         {5, "ERROR"},   {10, "ERROR"},
                              {17, "ERROR"}, {37, "WARNING"}, {40, "WARNING"}};
    for (const Case& c : immediate) {
        SCOPED_TRACE(c.level);
        LOG_Write(64, "gathered before %d", c.level);
        LOG_Write(c.level, "failure %d", c.level);
        const std::string expected = "\tDEBUG\tgathered before " + std::to_string(c.level) + "\n" +
                                     kStamp + "\t" + c.name + "\tfailure " +
                                     std::to_string(c.level) + "\n$";
        EXPECT_THAT(OnDisk(), MatchesRegex("[\\s\\S]*" + expected));
    }
    LOG_Write(44, "progress after");
    EXPECT_EQ(OnDisk().find("progress after"), std::string::npos);
    LOG_Close();
    EXPECT_NE(OnDisk().find("\tINFO\tprogress after\n"), std::string::npos);
}

// A request that logs more than the block holds is written out on the way;
// nothing is lost or reordered.
TEST_F(LogTest, ABigBlockIsWrittenOnTheWayInOrder) {
    Open(",0,80");
    const std::string filler(1000, 'x');
    for (int i = 0; i < 200; ++i) {
        LOG_Write(77, "%03d %s", i, filler.c_str());
    }
    const std::string early = OnDisk();
    EXPECT_NE(early.find("\t000 x"), std::string::npos);
    EXPECT_EQ(early.find("\t199 x"), std::string::npos);
    const std::string text = Written();
    size_t at = 0;
    for (int i = 0; i < 200; ++i) {
        char number[8];
        snprintf(number, sizeof number, "\t%03d x", i);
        at = text.find(number, at);
        ASSERT_NE(at, std::string::npos) << i;
    }
}

// The threads of a multithreaded connection table log through the same
// stream: every line arrives whole, none is lost.
TEST_F(LogTest, LinesFromSeveralThreadsArriveWholeAndAllOfThem) {
    Open(",0,80");
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                LOG_Write(i % 100 == 0 ? 40 : 77, "thread %d line %04d end", t, i);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    const std::string text = Written();
    // Each line once, whole: "<stamp>\t<level>\tthread t line i end".
    std::vector<int> seen(kThreads * kLines, 0);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t message = line.find('\t', line.find('\t') + 1);
        int thread = -1;
        int number = -1;
        char tail[8] = {};
        ASSERT_NE(message, std::string::npos) << line;
        ASSERT_EQ(sscanf(line.c_str() + message, "\tthread %d line %d %7s", &thread, &number, tail),
                  3)
            << line;
        ASSERT_STREQ(tail, "end") << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads && number >= 0 && number < kLines) << line;
        ++seen[static_cast<size_t>(thread * kLines + number)];
    }
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kLines);
}

TEST(LogLevelName, NamesByExactValue) {
    struct Case {
        std::vector<int> levels;
        const char* name;
    };
    const Case cases[] = {
        {{0}, "PANIC"},
        {{4, 5, 10, 15, 17, 20}, "ERROR"},
        {{24, 25, 30, 35, 37, 40}, "WARNING"},
        {{44, 45, 50, 55, 57, 60}, "INFO"},
        {{64, 65, 70, 75, 77, 80}, "DEBUG"},
        {{-1, 1, 3, 6, 16, 18, 21, 23, 41, 56, 63, 66, 81, 300}, ""},
    };
    for (const Case& c : cases) {
        for (int level : c.levels) {
            EXPECT_STREQ(LOG_LevelName(level), c.name) << "level " << level;
        }
    }
}

// The range a spec leaves in force, probed at its edges.
TEST_F(LogTest, SpecGivesRangeOrKeepsTheCallers) {
    struct Case {
        const char* suffix;
        int callerMin, callerMax;
        int min, max;
    };
    const Case cases[] = {
        {"", 1, 1, 1, 1},            // file name alone: the caller's range
        {",30", 20, 40, 20, 40},     // one comma: what follows is ignored
        {",30,", 20, 40, 30, 0},     // empty max reads as 0
        {",50,60", 1, 1, 50, 60},    // the range in the option text
        {", 45 ,x70", 1, 1, 45, 0},  // numbers read like atoi
        {",-5,+64", 1, 1, -5, 64},   // signs
        {",60,50", 1, 300, 60, 50},  // an empty range: only level 0 passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        Open(c.suffix, c.callerMin, c.callerMax);
        for (int level = -6; level <= 301; ++level) {
            bool inside = level == 0 || (level >= c.min && level <= c.max);
            ASSERT_EQ(LOG_Enabled(level), inside) << "level " << level;
        }
        LOG_Close();
    }
}

TEST_F(LogTest, EmptyFileNameKeepsTheOpenFileAndChangesOnlyTheRange) {
    Open(",0,80");
    LOG_Write(77, "before");
    ::testing::internal::CaptureStdout();
    LOG_Open(1, 1, ",50,60");
    LOG_Write(77, "filtered");
    LOG_Write(57, "after");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string text = Written();
    EXPECT_NE(text.find("\tDEBUG\tbefore\n"), std::string::npos);
    EXPECT_EQ(text.find("filtered"), std::string::npos);
    EXPECT_NE(text.find("\tINFO\tafter\n"), std::string::npos);
}

TEST_F(LogTest, NothingIsWrittenAfterClose) {
    Open(",0,80");
    LOG_Write(0, "open");
    LOG_Close();
    EXPECT_FALSE(LOG_Enabled(0));
    ::testing::internal::CaptureStdout();
    LOG_Write(0, "closed");
    LOG_Write(57, "closed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Written().find("closed"), std::string::npos);
}

TEST_F(LogTest, StandardOutputWhenTheFileCannotBeOpened) {
    std::string spec = dir / "missing-dir/client.log,0,80";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LOG_Open(1, 1, spec.c_str()), 0);
    LOG_Write(57, "to stdout");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, MatchesRegex(std::string("^") + kStamp + "\tINFO\tto stdout\n$"));

    // A spec without a file name, with nothing open, also goes to stdout.
    LOG_Close();
    ::testing::internal::CaptureStdout();
    LOG_Open(1, 1, ",0,80");
    LOG_Write(57, "bare range");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("\tINFO\tbare range\n"),
              std::string::npos);
}

// Windows has no SIGHUP: there the log notices by itself that its name was
// given to another file (renamed away, or replaced), which log rotation does.
#ifdef _WIN32
constexpr bool kNoticesRotation = true;
#else
constexpr bool kNoticesRotation = false;
#endif

TEST_F(LogTest, ReopenWritesToANewFileAfterRename) {
    Open(",0,80");
    LOG_Write(57, "first");
    EXPECT_FALSE(LOG_Rotated());
    std::string rotated = dir / "client.log.1";
    ASSERT_EQ(rename(logPath.c_str(), rotated.c_str()), 0);
    LOG_Write(57, "still old");
    EXPECT_EQ(LOG_Rotated(), kNoticesRotation);
    EXPECT_TRUE(LOG_Reopen());
    EXPECT_FALSE(LOG_Rotated());
    LOG_Write(57, "second");
    std::string old = ReadTextFile(rotated);
    EXPECT_NE(old.find("first"), std::string::npos);
    EXPECT_NE(old.find("still old"), std::string::npos);
    EXPECT_EQ(old.find("second"), std::string::npos);
    std::string fresh = Written();
    EXPECT_NE(fresh.find("\tINFO\tsecond\n"), std::string::npos);
    EXPECT_EQ(fresh.find("first"), std::string::npos);
}

TEST_F(LogTest, AnotherFileUnderTheNameIsARotationToo) {
    Open(",0,80");
    LOG_Write(57, "first");
    ASSERT_EQ(rename(logPath.c_str(), (dir / "client.log.1").c_str()), 0);
    WriteTextFile(logPath, "made by the rotation\n");
    EXPECT_EQ(LOG_Rotated(), kNoticesRotation);
    EXPECT_TRUE(LOG_Reopen());
    EXPECT_FALSE(LOG_Rotated());
    LOG_Write(57, "second");
    EXPECT_THAT(Written(),
                MatchesRegex(std::string("made by the rotation\n") + kStamp + "\tINFO\tsecond\n"));
}

TEST_F(LogTest, StandardOutputIsNeverRotated) {
    LOG_Open(0, 80, nullptr);
    EXPECT_FALSE(LOG_Rotated());
    EXPECT_FALSE(LOG_Reopen());
}

TEST_F(LogTest, OpeningAnotherFileClosesThePreviousAndAppends) {
    WriteTextFile(logPath, "kept\n");
    Open(",0,80");
    LOG_Write(57, "appended");
    std::string other = dir / "other.log";
    LOG_Open(1, 1, (other + ",0,80").c_str());
    LOG_Write(57, "elsewhere");
    std::string text = Written();
    EXPECT_EQ(text.rfind("kept\n", 0), 0u);
    EXPECT_NE(text.find("appended"), std::string::npos);
    EXPECT_EQ(text.find("elsewhere"), std::string::npos);
    EXPECT_NE(ReadTextFile(other).find("elsewhere"), std::string::npos);
}

}  // namespace

// The log with a size cap: the files, oldest first, as rotation left them.
class LogSizeCap : public LogTest {
  protected:
    void TearDown() override {
        LOG_Close();  // also lifts the cap for the next test
    }
    std::string Kept(int number) const { return logPath + "." + std::to_string(number); }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
    // The messages of the lines of `text` (what follows the second tab), and
    // false when `text` has a piece of a line.
    static bool Messages(const std::string& text, std::vector<std::string>& into) {
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (!std::regex_match(line, std::regex(std::string(kStamp) + "\t[A-Z]*\t.*"))) {
                return false;
            }
            into.push_back(line.substr(line.find('\t', line.find('\t') + 1) + 1));
        }
        return start == text.size();
    }
};

// Lines of every length, written one by one, in blocks and by failures:
// each file stays under the cap and was full when it was rotated, a line is
// never split, the newest lines are all there in order, and only the kept
// files remain, the oldest lines dropped with the oldest file.
TEST_F(LogSizeCap, RotatesAtTheCapKeepingNFilesAndNoLineSplit) {
    constexpr uint64_t kCap = 2000;
    constexpr int kKeep = 3;
    Open(",0,80");
    LOG_SetSizeLimit(kCap, kKeep);
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) {
        // 40 to 229 bytes a line, and a flush every few lines.
        LOG_Write(i % 17 == 0 ? 37 : 77, "line %04d %s", i, std::string(i * 7 % 190, 'x').c_str());
        if (i % 5 == 0) {
            LOG_Flush();
        }
    }
    LOG_Flush();

    EXPECT_FALSE(Exists(Kept(kKeep + 1)));
    std::vector<std::string> messages;
    for (int number = kKeep; number >= 0; --number) {
        const std::string path = number == 0 ? logPath : Kept(number);
        SCOPED_TRACE(path);
        ASSERT_TRUE(Exists(path));
        const std::string text = ReadTextFile(path);
        EXPECT_LE(text.size(), kCap);
        ASSERT_TRUE(Messages(text, messages)) << text;
        if (number > 0) {
            // Rotated because the next line would not fit.
            const std::string next = ReadTextFile(number == 1 ? logPath : Kept(number - 1));
            EXPECT_GT(text.size() + next.find('\n') + 1, kCap);
        }
    }
    // The newest lines, in order, without a gap; the oldest were dropped.
    ASSERT_GT(messages.size(), 20u);
    ASSERT_LT(messages.size(), static_cast<size_t>(kLines));
    const int first = kLines - static_cast<int>(messages.size());
    for (size_t at = 0; at < messages.size(); ++at) {
        char expected[16];
        snprintf(expected, sizeof expected, "line %04d ", first + static_cast<int>(at));
        ASSERT_EQ(messages[at].rfind(expected, 0), 0u) << messages[at];
    }
}

// A file already near the cap is rotated before the first line that would
// take it past; a line longer than the cap gets a file of its own, whole;
// the oldest kept file is dropped.
TEST_F(LogSizeCap, ExistingContentCountsAndAnOversizeLineStandsAlone) {
    const std::string old = std::string(90, 'o') + "\n";
    WriteTextFile(logPath, old);
    Open(",0,80");
    LOG_SetSizeLimit(100, 2);
    LOG_Write(57, "small");
    LOG_Flush();
    EXPECT_EQ(ReadTextFile(Kept(1)), old);
    const std::string big(300, 'b');
    LOG_Write(57, "%s", big.c_str());
    LOG_Write(57, "after");
    LOG_Flush();
    const std::pair<std::string, std::vector<std::string>> expected[] = {
        {Kept(2), {"small"}}, {Kept(1), {big}}, {logPath, {"after"}}};
    for (const auto& [path, lines] : expected) {
        SCOPED_TRACE(path);
        std::vector<std::string> messages;
        ASSERT_TRUE(Messages(ReadTextFile(path), messages));
        EXPECT_EQ(messages, lines);
    }
    EXPECT_FALSE(Exists(Kept(3)));
}

// A rotation stopped half-way (a kept file held by another program) leaves a
// free number: the next one fills it, and drops no other kept file.
TEST_F(LogSizeCap, AFreeNumberIsFilledBeforeTheOldestIsDropped) {
    WriteTextFile(Kept(1), "first kept\n");
    WriteTextFile(Kept(3), "oldest kept\n");
    WriteTextFile(logPath, std::string(99, 'o') + "\n");
    Open(",0,80");
    LOG_SetSizeLimit(100, 3);
    LOG_Write(57, "next");
    LOG_Flush();
    EXPECT_EQ(ReadTextFile(Kept(3)), "oldest kept\n");
    EXPECT_EQ(ReadTextFile(Kept(2)), "first kept\n");
    EXPECT_EQ(ReadTextFile(Kept(1)), std::string(99, 'o') + "\n");
    std::vector<std::string> messages;
    ASSERT_TRUE(Messages(ReadTextFile(logPath), messages));
    EXPECT_EQ(messages, (std::vector<std::string>{"next"}));
}

// A kept file's name that cannot be taken (here a directory) stops the
// rotation: the lines go on in the full file, with one line saying why.
TEST_F(LogSizeCap, ARotationThatCannotBeMadeLosesNoLine) {
    ASSERT_TRUE(std::filesystem::create_directory(Kept(1)));
    WriteTextFile(Kept(1) + "/inside", "x");
    Open(",0,80");
    LOG_SetSizeLimit(200, 1);
    for (int i = 0; i < 20; ++i) {
        LOG_Write(57, "line %02d", i);
    }
    LOG_Flush();
    std::vector<std::string> messages;
    ASSERT_TRUE(Messages(ReadTextFile(logPath), messages));
    std::vector<std::string> lines;
    int warnings = 0;
    for (const std::string& message : messages) {
        // The log's full path, as Windows spells it there.
        if (message.rfind("Quelmarin_Log no se pudo rotar [", 0) == 0 &&
            message.find("client.log]: ") != std::string::npos) {
            ++warnings;
        } else {
            lines.push_back(message);
        }
    }
    EXPECT_EQ(warnings, 1);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "line 00");
    EXPECT_EQ(lines.back(), "line 19");
    EXPECT_EQ(ReadTextFile(Kept(1) + "/inside"), "x");
}
