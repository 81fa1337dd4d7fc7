// The exchange itself is tested end to end (tests/e2e); here the pieces that
// stand alone.
#include "driver/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "file/file.h"
#include "file/unique_files.h"
#include "log/log.h"
#include "recovery/interrupted.h"
#include "scratch_dir.h"

namespace {

// The entry width is worked out from the length alone, so the lengths choose the branch: 102 is 2
// x 51, 153 is 3 x 51, 104 is not a multiple of 51 but is 2 x 52, and 50 is a multiple of none of
// the three widths.
TEST(TroquelCheck, WidthsCountsAndFormat) {
    // 44 blanks and 7 digits make 51 characters with the number at the right end; entry52 has its
    // 7 digits at the left end, followed by 45 blanks. A number must be read with its padding on
    // either side.
    const std::string entry51 = std::string(44, ' ') + "1234567";
    const std::string zero51(51, '0');
    const std::string entry52 = "7654321" + std::string(45, ' ');
    struct Case {
        const char* name;
        std::string text;
        int32_t max;
        TroquelCheck expected;
    };
    // The limit applies to non-zero entries, not to all of them: one real entry and two of zeros
    // make three entries but a count of 1, which passes at 1. The comparison is made for an empty
    // text too, where a count of 0 is still more than -1.
    const Case cases[] = {
        {"empty passes at 0", "", 0, TroquelCheck::Passed},
        {"empty is too many for a negative limit", "", -1, TroquelCheck::TooMany},
        {"two entries of 51 within 2", entry51 + entry51, 2, TroquelCheck::Passed},
        {"three entries of 51 over 2", entry51 + entry51 + entry51, 2, TroquelCheck::TooMany},
        {"zero entries are not counted", entry51 + zero51 + zero51, 1, TroquelCheck::Passed},
        {"entries of 52", entry52 + entry52, 1, TroquelCheck::TooMany},
        {"no width divides 50", std::string(50, '1'), 5, TroquelCheck::BadFormat},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quelmarin_CheckTroqueles(c.text, c.max), c.expected) << c.name;
    }
}

// One entry per item: the codes are counted against the limit, and a third
// item is refused whatever the limit, since it could be neither sent nor
// answered.
TEST(TroquelCheck, CodesOfTheRequestsItems) {
    struct Case {
        const char* name;
        std::vector<std::string> codes;
        int32_t max;
        TroquelCheck expected;
    };
    // Three empty codes would count as 0 against 99, so only the number of items can refuse them.
    // 51 nines fit no 64-bit integer and must still count as one non-zero code. 52 characters fail
    // on length, although one code is well within the limit of 5.
    const Case cases[] = {
        {"no items", {}, 0, TroquelCheck::Passed},
        {"two codes within 2", {"1234567", "7654321"}, 2, TroquelCheck::Passed},
        {"two codes over 1", {"1234567", "7654321"}, 1, TroquelCheck::TooMany},
        {"an item without a code is not counted", {"1234567", ""}, 1, TroquelCheck::Passed},
        {"three items over 2", {"1", "2", "3"}, 2, TroquelCheck::TooMany},
        {"three items whatever the limit", {"", "", ""}, 99, TroquelCheck::TooMany},
        {"a code of 51 digits, not an overflow", {std::string(51, '9')}, 1, TroquelCheck::Passed},
        {"a code longer than an entry", {std::string(52, '1')}, 5, TroquelCheck::BadFormat},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quelmarin_CheckTroquelCodes(c.codes, c.max), c.expected) << c.name;
    }
}

TEST(ContingencySettings, CarryWhatTheContingencyCodeNeeds) {
    Settings settings;
    settings.Name = "CLI1";
    settings.RootPathOut = "/out";
    settings.FixedWidthResponses = true;
    settings.HostGateway = "gw";
    settings.PortGateway = 9100;
    // Differs from HostGateway, so the check for "gw" below shows that the primary host was
    // carried over and not this one.
    settings.HostGateway1 = "fallback";
    settings.Terminals = {"A", "B"};
    settings.WorkingDirectory = "/work";
    ContingencySettings contingency = Quelmarin_ContingencySettings(settings);
    EXPECT_EQ(contingency.Name, "CLI1");
    EXPECT_EQ(contingency.RootPathOut, "/out");
    EXPECT_TRUE(contingency.FixedWidthResponses);
    EXPECT_EQ(contingency.HostGateway, "gw");
    EXPECT_EQ(contingency.PortGateway, 9100);
    EXPECT_EQ(contingency.Terminals, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(contingency.WorkingDirectory, "/work");
}

// A name that would reach outside the input directory is refused before
// anything is copied, read or deleted.
TEST(ProcessRequest, RefusesNamesOutsideTheInputDirectory) {
    // The victim lies one level above "in", so "../victim.xml" leads to a file that exists: the
    // refusal cannot be mistaken for a missing file.
    ScratchDir dir;
    std::filesystem::create_directory(dir / "in");
    WriteTextFile(dir / "victim.xml", "<MensajeADESFA/>");
    LOG_Open(1, 1, (dir / "log,0,80").c_str());
    Client client;
    client.settings.Name = "CLI1";
    client.settings.RootPathIn = dir / "in";
    client.settings.RootPathOut = dir / "out";
    client.settings.WorkingDirectory = dir.path();
    // An arbitrary value to recognise afterwards. A send restarts this clock, so finding 5 again
    // shows that nothing was sent.
    int64_t keepAliveClock = 5;
    Quelmarin_ProcessRequest(client, 0, "../victim.xml", ProcessClock::now(), keepAliveClock);
    // Closed before the log is read back below, so that the entry is looked for in a finished
    // file.
    LOG_Close();
    EXPECT_TRUE(std::filesystem::exists(dir / "victim.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "victim.xml.1"));
    EXPECT_EQ(keepAliveClock, 5);
    // The search text runs from the tab before the level to the line end, so the level, the
    // wording and the name exactly as it was passed are all checked.
    EXPECT_NE(
        ReadTextFile(dir / "log")
            .find("\tWARNING\tQuelmarin_Process nombre de archivo rechazado [../victim.xml]\n"),
        std::string::npos);
}

}  // namespace
