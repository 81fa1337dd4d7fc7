// Under systemd the client's standard output and error are the journal,
// which shows a line that is not UTF-8 as "[40B blob data]": the client's
// Latin-1 ("se\xf1al", "N\xfamero", patient names) reaches it converted. So
// does a terminal under a UTF-8 locale. A file or a pipe, and the log file,
// keep the bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log/console.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

// The variables the choice reads, restored after each test.
class ConsoleEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = getenv(name);
            saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) {
                setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    // JOURNAL_STREAM as systemd sets it for `stream`.
    static void NameAsJournal(FILE* stream) {
        struct stat info {};
        ASSERT_EQ(fstat(fileno(stream), &info), 0);
        const std::string value = std::to_string(static_cast<uintmax_t>(info.st_dev)) + ":" +
                                  std::to_string(static_cast<uintmax_t>(info.st_ino));
        setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    static std::string Written(FILE* file) {
        fflush(file);
        rewind(file);
        std::string bytes;
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) {
            bytes.append(buffer, got);
        }
        return bytes;
    }

    static constexpr const char* kNames[] = {"JOURNAL_STREAM", "LC_ALL", "LC_CTYPE", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST(ConsoleUtf8, Latin1BecomesUtf8AndUtf8StaysAsItIs) {
    struct Case {
        std::string text;
        std::string utf8;
    };
    const Case cases[] = {
        {"recibio se\xf1"
         "al",
         "recibio se\xc3\xb1"
         "al"},
        {"N\xfamero \xd1\xe1\xff\x80", "N\xc3\xbamero \xc3\x91\xc3\xa1\xc3\xbf\xc2\x80"},
        {"plain ASCII\n", "plain ASCII\n"},
        // A name already in UTF-8 is not converted twice.
        {"se\xc3\xb1"
         "al.xml",
         "se\xc3\xb1"
         "al.xml"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        // Lead bytes without their continuation, overlong and surrogate
        // forms: Latin-1 letters, each on its own.
        {"\xc3", "\xc3\x83"},
        {"\xc3\x41", "\xc3\x83\x41"},
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"\xe2\x82", "\xc3\xa2\xc2\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LOG_ConsoleUtf8(c.text), c.utf8);
    }
}

TEST_F(ConsoleEnvironment, TheJournalStreamGetsUtf8) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    NameAsJournal(file);
    LOG_ConsoleWrite(file, "recibio se\xf1"
                           "al\n");
    LOG_ConsolePrintf(file, "[%s]\n", "Pe\xf1"
                                      "a");
    EXPECT_EQ(Written(file), "recibio se\xc3\xb1"
                             "al\n[Pe\xc3\xb1"
                             "a]\n");
    fclose(file);
}

// JOURNAL_STREAM is inherited: a stream it does not name (the client's
// output redirected by a script the service runs) keeps the bytes, whatever
// the locale.
TEST_F(ConsoleEnvironment, AnotherStreamKeepsTheBytes) {
    FILE* journal = tmpfile();
    FILE* file = tmpfile();
    ASSERT_NE(journal, nullptr);
    ASSERT_NE(file, nullptr);
    NameAsJournal(journal);
    setenv("LANG", "C.UTF-8", 1);
    LOG_ConsoleWrite(file, "se\xf1"
                           "al\n");
    EXPECT_EQ(Written(file), "se\xf1"
                             "al\n");
    EXPECT_FALSE(LOG_ConsoleWantsUtf8(file));
    fclose(file);
    fclose(journal);
}

// A terminal takes UTF-8 when the locale says so: the first of LC_ALL,
// LC_CTYPE and LANG that is set.
TEST_F(ConsoleEnvironment, ATerminalFollowsTheLocale) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    FILE* terminal = fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    struct Case {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        bool utf8;
    };
    const Case cases[] = {
        {nullptr, nullptr, "es_AR.UTF-8", true},
        {nullptr, nullptr, "C.utf8", true},
        {nullptr, nullptr, "es_AR.UTF-8@euro", true},
        {nullptr, nullptr, "es_AR.ISO-8859-1", false},
        {nullptr, nullptr, "C", false},
        {nullptr, nullptr, nullptr, false},
        {"C", nullptr, "es_AR.UTF-8", false},
        {nullptr, "es_AR.UTF-8", "C", true},
        {"", "es_AR.ISO-8859-1", "es_AR.UTF-8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcCtype ? c.lcCtype : "-") +
                     " " + (c.lang ? c.lang : "-"));
        const char* values[] = {c.lcAll, c.lcCtype, c.lang};
        const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != nullptr) {
                setenv(names[i], values[i], 1);
            } else {
                unsetenv(names[i]);
            }
        }
        EXPECT_EQ(LOG_ConsoleWantsUtf8(terminal), c.utf8);
        LOG_ConsoleWrite(terminal, "\xf1|");
        fflush(terminal);
        char got[16] = {};
        pollfd ready{master, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1);
        const ssize_t length = read(master, got, sizeof got);
        EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(length, 0))),
                  c.utf8 ? "\xc3\xb1|" : "\xf1|");
    }
    fclose(terminal);
    close(master);
}

// The log on standard output under systemd reaches the journal as UTF-8;
// the log file keeps the client's bytes.
TEST_F(ConsoleEnvironment, TheLogOnTheJournalIsUtf8AndTheLogFileKeepsItsBytes) {
    ::testing::internal::CaptureStdout();
    NameAsJournal(stdout);
    LOG_Open(1, 1, ",0,80");
    LOG_Write(LOG_WARNING, "Quelmarin_Process recibio se\xf1"
                           "al");
    LOG_Close();
    const std::string journal = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(journal.find("\tWARNING\tQuelmarin_Process recibio se\xc3\xb1"
                           "al\n"),
              std::string::npos)
        << journal;

    ScratchDir dir;
    const std::string file = dir / "q.log";
    LOG_Open(1, 1, (file + ",0,80").c_str());
    LOG_Write(LOG_WARNING, "Quelmarin_Process recibio se\xf1"
                           "al");
    LOG_Close();
    EXPECT_NE(ReadTextFile(file).find("\tWARNING\tQuelmarin_Process recibio se\xf1"
                                      "al\n"),
              std::string::npos);
}

}  // namespace
