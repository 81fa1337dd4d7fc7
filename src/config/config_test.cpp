/*
 * Tests the store in file mode, its table of variables, and its handling of modes, Init and Exit.
 * The reading tests put text into a file, load it through Init and Read, and compare the live
 * variables and the log with what is expected. The writing tests compare the whole file with a
 * text built here, where the date line is the one part that has to be searched for. Error lines in
 * the log are checked along with results, since some failures are meant to be silent. The table
 * tests mostly skip Init, because Put, Get and Delete work without it.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "file/file.h"

namespace {

#ifdef _WIN32
// Builds the header line that names the user, as the writer is expected to do; if the system gives
// no name, the line is left out altogether.
std::string UserLine() {
    char name[257] = "";
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(";Creado por ") + name + "\r\n" : "";
}

// Local time, not UTC. The text takes 22 characters and the terminating zero, which fits the 32
// bytes.
std::string DateLine(time_t when) {
    struct tm local;
    localtime_s(&local, &when);
    char text[32];
    strftime(text, sizeof text, ";%d/%m/%Y %H:%M:%S\r\n", &local);
    return text;
}
#else
// The account entry of the effective user comes first, then the login name; with neither, the
// header has no such line. The order matters, as the two names can differ.
std::string UserLine() {
    struct passwd* entry = getpwuid(geteuid());
    if (entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0') {
        return std::string(";Creado por ") + entry->pw_name + "\n";
    }
    char login[257];
    if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') {
        return std::string(";Creado por ") + login + "\n";
    }
    return "";
}

// Same line as on Windows but with a bare newline; localtime_r takes its arguments in the opposite
// order to localtime_s.
std::string DateLine(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, ";%d/%m/%Y %H:%M:%S\n", &local);
    return text;
}
#endif

// The expected file for `variables`, with the date line the writer must have
// used somewhere between `before` and `after`, picked from `actual`.
std::string ExpectedFile(const std::string& name, const Variables& variables,
                         const std::string& actual, time_t before, time_t after) {
    const std::string end(kLineEnd);
    std::string head =
        ";Archivo de configuracion " + name + " generado automaticamente" + end + UserLine();
    std::string date;
    // Write may cross into the next second, so each second of the span is tried: with before 100
    // and after 101, the lines for 100 and 101. The line must stand directly after the user line.
    for (time_t t = before; t <= after; ++t) {
        if (actual.compare(head.size(), DateLine(t).size(), DateLine(t)) == 0) {
            date = DateLine(t);
        }
    }
    // Without a match the date stays empty and the caller's comparison fails too; this message
    // gives the reason.
    EXPECT_FALSE(date.empty()) << "no date line of the write's time in:\n" << actual;
    std::string expected = head + date + ";" + end + end;
    for (const auto& [variable, value] : variables) {
        expected += variable + " = " + value + end + end;
    }
    return expected + ";Fin de archivo de configuracion " + name + end;
}

// ---------------------------------------------------------------------------
// Reading the configuration file.

struct ReadCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* title;
    std::string content;
    Variables expected;
    int linesRead;  // pieces the reader takes, comments included
};

// GoogleTest finds this by argument type and prints the title instead of the raw bytes of the
// case.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.title;
}

class ConfigFileRead : public ConfigFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigFileRead, LoadsWhatTheLinesHold) {
    const ReadCase& c = GetParam();
    WriteFile(Path("app.cfg"), c.content);
    ConfigStore store;
    ASSERT_EQ(store.Init(Path("app.cfg").c_str(), kConfigModeFile), 0);
    // Lines that yield no variable are no failure: Read still gives 0 and logs no error.
    EXPECT_EQ(store.Read(), 0);
    EXPECT_EQ(Live(store), c.expected);
    int read = 0;
    for (const std::string& line : LogLines()) {
        // Adds one for each log line with this prefix, which counts the pieces the reader took,
        // whether or not they gave a variable.
        read += line.rfind("DEBUG\tCONFIG_Read leyo linea=[", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(read, c.linesRead);
    EXPECT_TRUE(ErrorLines().empty());
}

// The first '=' splits name from value, and spaces but not tabs are stripped. A piece holds up to
// 254 characters: "n=" with 298 v's gives a first piece with 252 v's and a second without '=',
// which is ignored. In the same way 260 a's leave 6 for the second piece, so the name is "aaaaaa".
// A line of exactly 254 leaves no empty piece behind. An ending without a newline is not taken:
// "y=2" is dropped, and so is the rest of the long "b" line.
INSTANTIATE_TEST_SUITE_P(
    ConfigLines, ConfigFileRead,
    ::testing::Values(
        ReadCase{"BlanksAroundNameAndValue",
                 "   name   =   some value   \n",
                 {{"name", "some value"}},
                 1},
        ReadCase{"Comment", ";name = value\n", {}, 1},
        ReadCase{"BlankBeforeSemicolonIsNoComment", " ;a=b\n", {{";a", "b"}}, 1},
        ReadCase{"TwoEquals", "a = b = c\n", {{"a", "b = c"}}, 1},
        ReadCase{"TabsKept", "\tname\t = \tvalue\t\n", {{"\tname\t", "\tvalue\t"}}, 1},
        ReadCase{"OnlyLeadingBlanksStripped", "  \t a = b \t  \n", {{"\t a", "b \t"}}, 1},
        ReadCase{"BlankAndBlankOnlyLines", "\n   \nx = 1\n\n", {{"x", "1"}}, 4},
        ReadCase{"LineWithoutEquals", "just text\nx=1\n", {{"x", "1"}}, 2},
        ReadCase{"EmptyNameAndValue", " = \n", {{"", ""}}, 1},
        ReadCase{"LastLineWithoutNewline", "x=1\ny=2", {{"x", "1"}}, 1},
        ReadCase{"LongLineInPieces",
                 "n=" + std::string(298, 'v') + "\n",
                 {{"n", std::string(252, 'v')}},
                 2},
        ReadCase{"EqualsInSecondPiece", std::string(260, 'a') + "=x\n", {{"aaaaaa", "x"}}, 2},
        ReadCase{"LineOfExactlyOnePiece",
                 "k=" + std::string(252, 'v') + "\nz=1\n",
                 {{"k", std::string(252, 'v')}, {"z", "1"}},
                 2},
        ReadCase{"LongLastLineWithoutNewline",
                 "a=1\nb=" + std::string(300, 'v'),
                 {{"a", "1"}, {"b", std::string(252, 'v')}},
                 2}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.title; });

using ConfigFile = ConfigFixture;

TEST_F(ConfigFile, BlankOnlyLineLogsItsSlotButTakesNone) {
    WriteFile(Path("app.cfg"), ";comment\n   \nx=1\n");
    ConfigStore store;
    ASSERT_EQ(store.Init(Path("app.cfg").c_str(), kConfigModeFile), 0);
    ASSERT_EQ(store.Read(), 0);
    // Logged for the blank line and again for "x=1": the first found slot 0 and left it free. The
    // comment is skipped before a slot is looked for.
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Read encontro slot [0] libre para almacenar valor"), 2);
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Read VarName=[x]"), 1);
    EXPECT_EQ(store.Slot(0).VarName, "x");
    EXPECT_FALSE(store.Slot(1).used);
}

// 256 variables fill slots 0 to 255. Of the four lines after them the comment is skipped early,
// while the empty line, "extra" and the line of spaces each look for a slot and log an error,
// which makes three.
TEST_F(ConfigFile, FullTableRefusesEachFurtherLineThatIsNoComment) {
    std::string content;
    for (int i = 0; i < 256; ++i) {
        // Appended piece by piece: GCC 12 warns falsely on "v" + std::string.
        content.append("v").append(std::to_string(i)).append(" = ").append(std::to_string(i));
        content += '\n';
    }
    content += ";a comment\n\nextra = 1\n   \n";
    WriteFile(Path("app.cfg"), content);
    ConfigStore store;
    ASSERT_EQ(store.Init(Path("app.cfg").c_str(), kConfigModeFile), 0);

    EXPECT_EQ(store.Read(), -1);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>(3, "CONFIG_Read sin espacio en estructura"));
    // Read reports failure but keeps what it had loaded.
    EXPECT_EQ(UsedSlots(store), kConfigSlots);
    char value[16];
    EXPECT_EQ(store.Get("v255", value, sizeof value), 0);
    EXPECT_STREQ(value, "255");
    EXPECT_EQ(store.Get("extra", value, sizeof value), -1);
    // A new name needs a free slot and fails, while a known name reuses its own slot even in a
    // full table.
    EXPECT_EQ(store.Put("another", "1"), -1);
    EXPECT_EQ(store.Put("v0", "changed"), 0);
}

TEST_F(ConfigFile, SecondReadBeforeWriteReadsNothing) {
    WriteFile(Path("app.cfg"), "x=1\n");
    ConfigStore store;
    ASSERT_EQ(store.Init(Path("app.cfg").c_str(), kConfigModeFile), 0);
    ASSERT_EQ(store.Read(), 0);
    // The file stays open at its end, so a second Read succeeds without adding a slot; starting
    // over would have filled a second one with "x".
    EXPECT_EQ(store.Read(), 0);
    EXPECT_EQ(UsedSlots(store), 1u);
}

TEST_F(ConfigFile, WritesTheFormatAndReadsItBack) {
    std::string name = Path("app.cfg");
    ConfigStore store;
    // Init fails for a missing file but keeps the name and mode, so the Write below can create it.
    EXPECT_EQ(store.Init(name.c_str(), kConfigModeFile), -1);  // not there yet
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Init abriendo archivo de configuracion"), 1);
    ASSERT_EQ(store.Put("host", "127.0.0.1"), 0);
    ASSERT_EQ(store.Put("gone", "x"), 0);
    // The leading tab survives the round trip because the reader strips only spaces.
    ASSERT_EQ(store.Put("path", "\tC:\\data dir"), 0);
    ASSERT_EQ(store.Delete("gone"), 0);

    // Taken on both sides of Write, so that ExpectedFile knows which seconds the date line may
    // show.
    time_t before = time(nullptr);
    ASSERT_EQ(store.Write(), 0);
    time_t after = time(nullptr);
    Variables written = {{"host", "127.0.0.1"}, {"path", "\tC:\\data dir"}};
    std::string actual = ReadFile(name);
    EXPECT_EQ(actual, ExpectedFile(name, written, actual, before, after));
    EXPECT_TRUE(ErrorLines().empty());

    // Left open for reading: the same store loads the variables again into
    // the slots after its own, without merging names.
    ASSERT_EQ(store.Read(), 0);
    // Three slots were in use, with the deleted "gone" still holding slot 1, and the file adds
    // two: "host" lands in slot 3 and "path" in slot 4.
    EXPECT_EQ(UsedSlots(store), 5u);
    EXPECT_EQ(store.Slot(3).VarName, "host");

    ConfigStore fresh;
    ASSERT_EQ(fresh.Init(name.c_str(), kConfigModeFile), 0);
    ASSERT_EQ(fresh.Read(), 0);
    EXPECT_EQ(Live(fresh), written);

    // Nothing beside the file: the temporary it was written through is gone.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        entries.push_back(entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"app.cfg", "log"}));
}

TEST_F(ConfigFile, WriteWithNoVariablesWritesHeaderAndLastLineOnly) {
    std::string name = Path("app.cfg");
    // A longer old file must leave nothing behind.
    WriteFile(name, "old = " + std::string(500, 'o') + "\n");
    ConfigStore store;
    ASSERT_EQ(store.Init(name.c_str(), kConfigModeFile), 0);
    time_t before = time(nullptr);
    ASSERT_EQ(store.Write(), 0);
    time_t after = time(nullptr);
    // The whole text is compared, so any remainder of the 500 o's would show.
    std::string actual = ReadFile(name);
    EXPECT_EQ(actual, ExpectedFile(name, {}, actual, before, after));
}

#ifndef _WIN32
// The file may hold passwords: rewriting it keeps its mode, and a new one is
// for its owner only.
TEST_F(ConfigFile, WriteKeepsTheModeOfTheFileItReplaces) {
    struct Case {
        const char* label;
        bool existing;
        mode_t mode;  // of the existing file
        mode_t expected;
    };
    const Case cases[] = {
        {"new file", false, 0, 0600},
        {"owner only", true, 0600, 0600},
        {"group readable", true, 0640, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = Path(std::string(c.label) + ".cfg");
        if (c.existing) {
            WriteFile(name, "a = 1\n");
            // chmod sets the mode exactly, where the mode given at creation would be cut by the
            // umask.
            ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
        }
        ConfigStore store;
        // The result is not checked: Init fails for the new file and succeeds for the existing
        // ones.
        store.Init(name.c_str(), kConfigModeFile);
        ASSERT_EQ(store.Put("password", "secret"), 0);
        ASSERT_EQ(store.Write(), 0);
        struct stat info;
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        // The mask drops the file type bits, so that only the permission bits are compared.
        EXPECT_EQ(info.st_mode & 07777, c.expected);
    }
}
#endif

TEST_F(ConfigFile, WriteThatCannotCreateTheFileFails) {
    // The directory "missing" does not exist, so the file cannot be created in it.
    std::string name = Path("missing/app.cfg");
    ConfigStore store;
    store.Init(name.c_str(), kConfigModeFile);
    ASSERT_EQ(store.Put("a", "1"), 0);
    EXPECT_EQ(store.Write(), -1);
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"CONFIG_Write abriendo archivo para escritura"});
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Write abrio archivo para escritura OK"), 0);
}

// ---------------------------------------------------------------------------
// The table: put, get, delete.

using ConfigTable = ConfigFixture;

// One call and the state it must leave. The steps run in turn on one store, so each builds on
// those before it and their order matters.
struct Step {
    char op;  // 'P'ut, 'D'elete
    const char* name;
    const char* value;
    int result;
    const char* thenGet;  // value Get gives for `name` afterwards; null: not found
};

TEST_F(ConfigTable, PutDeleteGetRestore) {
    const std::string longer = "a value much longer than the first one";
    // An empty or null value is refused without an error line and leaves the old value. Delete
    // succeeds again on a deleted name because the slot is still there, and a later Put brings it
    // back.
    const std::vector<Step> steps = {
        {'P', "a", "1", 0, "1"},
        {'P', "a", longer.c_str(), 0, longer.c_str()},
        {'P', "a", "", -1, longer.c_str()},
        {'P', "a", nullptr, -1, longer.c_str()},
        {'P', "", "x", -1, nullptr},
        // A line end would read back as a variable nobody put.
        {'P', "a", "x\nINJ = yes", -1, longer.c_str()},
        {'P', "INJ\r", "yes", -1, nullptr},
        {'D', "a", nullptr, 0, nullptr},
        {'D', "a", nullptr, 0, nullptr},  // deleted or not, the slot is there
        {'D', "missing", nullptr, -1, nullptr},
        {'D', "", nullptr, -1, nullptr},
        {'P', "a", "back", 0, "back"},
        {'P', "b", "2", 0, "2"},
        {'P', "A", "case counts", 0, "case counts"},
    };
    ConfigStore store;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(1, step.op) + " " + step.name);
        int result = step.op == 'P' ? store.Put(step.name, step.value) : store.Delete(step.name);
        EXPECT_EQ(result, step.result);
        // A failed Get must leave the buffer alone, which this text makes visible.
        char value[64] = "untouched";
        if (step.thenGet == nullptr) {
            EXPECT_EQ(store.Get(step.name, value, sizeof value), -1);
            EXPECT_STREQ(value, "untouched");
        } else {
            EXPECT_EQ(store.Get(step.name, value, sizeof value), 0);
            EXPECT_STREQ(value, step.thenGet);
        }
    }
    // Slot order: "a" came back in slot 0, ahead of "b" and "A", although it was restored after
    // its deletion.
    EXPECT_EQ(Live(store), (Variables{{"a", "back"}, {"b", "2"}, {"A", "case counts"}}));
    // Two successful Puts meet an existing slot, the longer value and "back"; just one of them
    // logs this.
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Put realoco Value"), 1);
    EXPECT_EQ(ErrorLines(),
              (std::vector<std::string>{
                  "CONFIG_Put nombre o valor con fin de linea rechazado VarName=[a]",
                  "CONFIG_Put nombre o valor con fin de linea rechazado VarName=[INJ\r]"}));
}

TEST_F(ConfigTable, GetRefusesValueThatDoesNotFit) {
    ConfigStore store;
    ASSERT_EQ(store.Put("k", "12345"), 0);
    char value[8];
    memset(value, 'X', sizeof value);
    // "12345" needs 6 bytes with its terminating zero: 5 is refused, 6 is enough.
    EXPECT_EQ(store.Get("k", value, 5), -1);
    // The buffer has no terminating zero at this point, so the length is given.
    EXPECT_EQ(std::string(value, sizeof value), std::string(8, 'X'));
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"CONFIG_Get valor de [k] no cabe en buffer de [5] bytes"});
    EXPECT_EQ(store.Get("k", nullptr, 0), -1);
    EXPECT_EQ(store.Get("k", value, 6), 0);
    EXPECT_STREQ(value, "12345");
}

// Read does not merge names, so "a" has slots 0 and 1. Delete marks slot 0 only, and Get then
// passes over it to the 2 in slot 1. Put takes the first slot of that name, deleted or not, so
// slot 0 comes back with 3 and hides slot 1 again.
TEST_F(ConfigTable, DuplicateNamesFirstSlotWins) {
    WriteFile(Path("app.cfg"), "a=1\na=2\n");
    ConfigStore store;
    ASSERT_EQ(store.Init(Path("app.cfg").c_str(), kConfigModeFile), 0);
    ASSERT_EQ(store.Read(), 0);
    char value[8];
    ASSERT_EQ(store.Get("a", value, sizeof value), 0);
    EXPECT_STREQ(value, "1");
    ASSERT_EQ(store.Delete("a"), 0);
    ASSERT_EQ(store.Get("a", value, sizeof value), 0);
    EXPECT_STREQ(value, "2");
    ASSERT_EQ(store.Put("a", "3"), 0);  // restores the first
    ASSERT_EQ(store.Get("a", value, sizeof value), 0);
    EXPECT_STREQ(value, "3");
}

// ---------------------------------------------------------------------------
// Modes and the store's life.

struct ModeCase {
    int16_t mode;
    // Error lines expected over Init, Read and Write together, in that order.
    std::vector<std::string> errors;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
    *out << "mode " << c.mode;
}

class ConfigMode : public ConfigFixture, public ::testing::WithParamInterface<ModeCase> {};

// A refused mode makes Init, Read and Write fail without creating a file, but variables can still
// be put and read back.
TEST_P(ConfigMode, RefusedByInitReadAndWrite) {
    std::string name = Path("app.cfg");
    ConfigStore store;
    EXPECT_EQ(store.Init(name.c_str(), GetParam().mode), -1);
    EXPECT_EQ(store.Read(), -1);
    ASSERT_EQ(store.Put("a", "1"), 0);  // the table works in every mode
    EXPECT_EQ(store.Write(), -1);
    EXPECT_EQ(ErrorLines(), GetParam().errors);
    EXPECT_FALSE(std::filesystem::exists(name));
    char value[4];
    EXPECT_EQ(store.Get("a", value, sizeof value), 0);
}

// The environment mode logs an error in Init and in Read but none in Write; numbers that stand for
// no mode are refused silently.
INSTANTIATE_TEST_SUITE_P(
    ConfigModes, ConfigMode,
    ::testing::Values(
        ModeCase{kConfigModeEnvironment,
                 {"CONFIG_Init modo de configuracion por environment aun no implementado",
                  "CONFIG_Read modo de configuracion por environment aun no implementado"}},
        ModeCase{2, {}}, ModeCase{4, {}}, ModeCase{-1, {}}));

using ConfigStoreLife = ConfigFixture;

// Both an empty and a null name are refused. The list holds one line, from Write: neither the two
// failed Inits nor the Read after them log an error.
TEST_F(ConfigStoreLife, InitWithEmptyNameFails) {
    ConfigStore store;
    EXPECT_EQ(store.Init("", kConfigModeFile), -1);
    EXPECT_EQ(store.Write(), -1);
    EXPECT_EQ(store.Init(nullptr, kConfigModeRegistry), -1);
    EXPECT_EQ(store.Read(), -1);
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"CONFIG_Write abriendo archivo para escritura"});
}

TEST_F(ConfigStoreLife, ProcessStoreClosedAfterExitWritesNothing) {
    std::string name = Path("app.cfg");
    // The file is not there yet, so this fails; the result is left unchecked, and Write creates
    // the file.
    CONFIG_Init(name.c_str(), kConfigModeFile);
    ASSERT_EQ(CONFIG_Put("a", "1"), 0);
    ASSERT_EQ(CONFIG_Write(), 0);
    std::string saved = ReadFile(name);
    EXPECT_EQ(CONFIG_Exit(), 0);
    // After Exit the table is empty: writing it must not wipe the file.
    EXPECT_EQ(CONFIG_Write(), -1);
    EXPECT_EQ(ReadFile(name), saved);

    // Exit is not final: the process store can be opened again and loads what was saved.
    ASSERT_EQ(CONFIG_Init(name.c_str(), kConfigModeFile), 0);
    ASSERT_EQ(CONFIG_Read(), 0);
    char value[4];
    ASSERT_EQ(CONFIG_Get("a", value, sizeof value), 0);
    EXPECT_STREQ(value, "1");
    // The store is shared by the whole process, so it is emptied and closed for the tests that
    // follow.
    CONFIG_Exit();
}

}  // namespace
