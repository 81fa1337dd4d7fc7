/*
 * Checks the escaping helpers on single texts, then a whole exposition built through Family,
 * Sample and Close against its exact expected output.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MetricsLabelValue, EscapesAndCarriesTheClientsTextsAsUtf8) {
    struct Case {
        const char* name;
        std::string text;
        std::string value;
    };
    // The literals are split after \xf1 and \xb1 because a hex escape takes in every hex digit
    // that follows, and the "e" of "ez" is one. In the malformed cases each byte from 0x80 up is
    // converted by itself: c0 af becomes c3 80 c2 af, and the cut e2 82 becomes c3 a2 c2 82.
    const Case cases[] = {
        {"plain", "QM01", "QM01"},
        {"a Windows path", "C:\\ProgramData\\Quelmarin\\work",
         "C:\\\\ProgramData\\\\Quelmarin\\\\work"},
        {"quotes and a line end", "a \"b\"\nc", "a \\\"b\\\"\\nc"},
        {"Latin-1, as the client's texts are",
         "Farmacia Nu\xf1"
         "ez",
         "Farmacia Nu\xc3\xb1"
         "ez"},
        {"UTF-8 already",
         "Farmacia Nu\xc3\xb1"
         "ez",
         "Farmacia Nu\xc3\xb1"
         "ez"},
        {"an overlong form is no UTF-8", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"a cut sequence", "ab\xe2\x82", "ab\xc3\xa2\xc2\x82"},
        {"a surrogate is no UTF-8", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(METRICS_LabelValue(c.text), c.value);
    }
    // Unlike in a label value, the double quotes stay as they are.
    EXPECT_EQ(METRICS_HelpText("a \\ b\n\"c\""), "a \\\\ b\\n\"c\"");
}

TEST(MetricsExposition, FamiliesThenTheirSamplesThenEof) {
    Exposition out;
    out.Family("quelmarin_things_total", MetricType::Counter, "Things done.");
    // Labels come out in the order given, and the quote inside the value is escaped.
    out.Sample({{"instance_name", "a"}, {"client", "Q\"1"}}, 3);
    out.Sample({}, -1);
    // A family without samples still gets its two header lines, and the line feed in its help must
    // not break the HELP line.
    out.Family("quelmarin_thing_age_seconds", MetricType::Gauge, "Age\nof the thing.");
    EXPECT_EQ(out.Close(),
              "# HELP quelmarin_things_total Things done.\n"
              "# TYPE quelmarin_things_total counter\n"
              "quelmarin_things_total{instance_name=\"a\",client=\"Q\\\"1\"} 3\n"
              "quelmarin_things_total -1\n"
              "# HELP quelmarin_thing_age_seconds Age\\nof the thing.\n"
              "# TYPE quelmarin_thing_age_seconds gauge\n"
              "# EOF\n");
}

}  // namespace
