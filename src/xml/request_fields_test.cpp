// The reference for application developers (docs/requests.md) against the
// reader's own tables: a field, element, width or rule changed in one and not
// in the other fails here.
#include "xml/request_fields.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "markdown_table.h"
#include "xml/request_rules.h"

namespace {

// Each test reads the document afresh from the source tree. A file that cannot be opened gives an
// empty string instead of an error here; the heading search in ElementsNotSentMatchTheReader then
// fails on it.
std::string Reference() {
    std::ifstream in(std::string(QUELMARIN_SOURCE_DIR) + "/docs/requests.md", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RequestReference, FieldTableMatchesTheReader) {
    auto rows = MarkdownTableRows(Reference(), "## Elements read and fields sent");
    auto fields = Quelmarin_RequestFields();
    // Fatal, because the loop uses one index for both the rows and the fields.
    ASSERT_EQ(rows.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const RequestField& field = fields[i];
        SCOPED_TRACE(field.Field);
        // Columns 0 to 4 are read below, so a shorter row must stop the test before it is indexed.
        ASSERT_GE(rows[i].size(), 5u);
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
        EXPECT_EQ(rows[i][1], field.Field);
        const std::string path = Quelmarin_FieldPath(field);
        // The reference writes a dash where a field is read from no single element, as for G201.
        EXPECT_EQ(rows[i][2], path.empty() ? "—" : path);
        if (!path.empty()) {
            EXPECT_EQ(rows[i][3], field.Required ? "yes" : "no");
        }
        // Width has a meaning for these two rules alone: 10 for G07 and G08, 3 for G05. The checks
        // look for substrings, leaving the wording around them free.
        if (field.Rule == FieldRule::ZeroFill || field.Rule == FieldRule::FirstItemPercent) {
            EXPECT_NE(rows[i][4].find("zero-filled"), std::string::npos);
            EXPECT_NE(rows[i][4].find(std::to_string(field.Width)), std::string::npos);
        }
        if (field.Rule == FieldRule::Constant) {
            EXPECT_NE(rows[i][4].find(std::string("\"") + field.Constant + "\""),
                      std::string::npos);
        }
        if (field.Rule == FieldRule::LaterItems) {
            EXPECT_NE(rows[i][4].find("items rule"), std::string::npos);
        }
    }
}

TEST(RequestReference, ItemRecordMatchesTheReader) {
    auto rows = MarkdownTableRows(Reference(), "### The item record (G06)");
    auto parts = Quelmarin_ItemRecordLayout();
    ASSERT_EQ(rows.size(), parts.size());
    // Positions count from 1, as in the reference. CodBarras, 15 wide, gives "1-15" and the next
    // part starts at 16; a part one character wide is written as a single number, such as "52".
    size_t position = 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].Element);
        const size_t last = position + parts[i].Width - 1;
        EXPECT_EQ(rows[i][0], parts[i].Width == 1
                                  ? std::to_string(position)
                                  : std::to_string(position) + "-" + std::to_string(last));
        EXPECT_EQ(rows[i][1], std::to_string(parts[i].Width));
        EXPECT_EQ(rows[i][2], parts[i].Element);
        EXPECT_EQ(rows[i][3].find("(required)") != std::string::npos, parts[i].Required);
        position = last + 1;
    }
    // After the last part position is 54, so this ties the sum of the widths to the constant.
    EXPECT_EQ(position - 1, kItemRecordLength);
}

TEST(RequestReference, ElementsNotSentMatchTheReader) {
    const std::string text = Reference();
    size_t at = text.find("### Elements not sent");
    ASSERT_NE(at, std::string::npos);
    std::istringstream lines(text.substr(at));
    std::string line;
    std::vector<std::string> listed;
    // Skips the section's own heading, whose "#" would otherwise end the loop at once.
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("#", 0) != 0) {
        if (line.rfind("- `", 0) == 0) {
            // Drops the three characters before the path and the closing backtick, so the line
            // must end right after it: "- `A/B`" has 7 characters and keeps 3.
            listed.push_back(line.substr(3, line.size() - 4));
        }
    }
    auto paths = Quelmarin_ElementsNotSent();
    // Comparing whole vectors makes order and repeated entries count, not just membership.
    EXPECT_EQ(listed, std::vector<std::string>(paths.begin(), paths.end()));
}

// The codes of --check: every one listed, in order, with its severity; an
// application filters on them.
TEST(RequestReference, FindingCodesMatchTheCheck) {
    auto rows = MarkdownTableRows(Reference(), "## Checking a request: `quelmarin --check`");
    const std::vector<FindingCode> codes = Quelmarin_FindingCodes();
    // Catches a code added to the program without a row in the reference, or the reverse, before
    // rows are indexed.
    ASSERT_EQ(rows.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(Quelmarin_FindingCodeName(codes[i]));
        EXPECT_EQ(rows[i][0], std::string("`") + Quelmarin_FindingCodeName(codes[i]) + "`");
        EXPECT_EQ(rows[i][1],
                  Quelmarin_FindingSeverity(codes[i]) == Severity::Error ? "error" : "note");
    }
}

}  // namespace
