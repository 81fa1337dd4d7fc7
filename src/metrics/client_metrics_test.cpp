/*
 * Checks the text METRICS_Format produces: the full set of samples for one client, the samples
 * left out when nothing is known of the gateway, and the grouping by family for several clients.
 * Sample() builds a filled record and Samples() reads the text back into a map, so the first test
 * can compare whole sets. The last test walks the lines itself, since a map would lose their
 * order, and then hands the text to promtool where it is available.
 */
#include "metrics/client_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "promtool.h"

namespace {

// The five request outcomes get different values (10, 1, 2, 3, 4), so a count under the wrong
// label shows. Figures not set here keep their default of 0 and are expected as such.
ClientMetrics Sample(const std::string& instance, const std::string& client) {
    ClientMetrics m;
    m.instance = instance;
    m.client = client;
    m.version = "1.2.3";
    m.up = true;
    m.requestsWaiting = 2;
    m.oldestWaitingAge = 40;
    m.accepted = 10;
    m.refused = 1;
    m.timedOut = 2;
    m.ownNumber = 3;
    m.errors = 4;
    m.ownNumbersGiven = 5;
    m.queued = 3;
    m.queueOldestAge = 90000;
    m.forwarded = 7;
    m.forwardAccepted = 6;
    m.forwardRefused = 1;
    m.lastGatewayContact = 1767225600;
    // Known and not reached, as opposed to -1: this 0 has to appear in the text.
    m.gatewayReachable = 0;
    m.lastOwnNumber = 42;
    // One reason of each kind, so both the 1 and the 0 are seen.
    m.needsAPerson = {{"queue_stale", true}, {"other", false}};
    return m;
}

// The sample lines of the text, each by its name and labels.
std::map<std::string, std::string> Samples(const std::string& text) {
    // A repeated name and label set would overwrite the earlier value here. Text after the last
    // newline is not read.
    std::map<std::string, std::string> samples;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#') {
            // Splits at the last space, since a label value may hold spaces itself; the value
            // behind it has none.
            const size_t space = line.rfind(' ');
            samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return samples;
}

TEST(ClientMetrics, EveryFigureUnderItsNameAndLabels) {
    const std::string text = METRICS_Format({Sample("default", "QM01")});
    // Left without its closing brace so that a row can add its own label before it.
    const std::string labels = "{instance_name=\"default\",client=\"QM01\"";
    // Values are compared as text, so the timestamp must come out in plain digits. Comparing whole
    // maps makes a missing sample fail as well as an unexpected one.
    const std::map<std::string, std::string> expected = {
        {"quelmarin_build_info" + labels + ",version=\"1.2.3\"}", "1"},
        {"quelmarin_client_up" + labels + "}", "1"},
        {"quelmarin_requests_waiting" + labels + "}", "2"},
        {"quelmarin_requests_waiting_oldest_age_seconds" + labels + "}", "40"},
        {"quelmarin_requests_total" + labels + ",outcome=\"accepted\"}", "10"},
        {"quelmarin_requests_total" + labels + ",outcome=\"refused\"}", "1"},
        {"quelmarin_requests_total" + labels + ",outcome=\"timed_out\"}", "2"},
        {"quelmarin_requests_total" + labels + ",outcome=\"own_number\"}", "3"},
        {"quelmarin_requests_total" + labels + ",outcome=\"error\"}", "4"},
        {"quelmarin_own_numbers_total" + labels + "}", "5"},
        {"quelmarin_own_number_last" + labels + "}", "42"},
        {"quelmarin_queue_records" + labels + "}", "3"},
        {"quelmarin_queue_oldest_age_seconds" + labels + "}", "90000"},
        {"quelmarin_queue_forwarded_total" + labels + "}", "7"},
        {"quelmarin_queue_forward_answers_total" + labels + ",outcome=\"accepted\"}", "6"},
        {"quelmarin_queue_forward_answers_total" + labels + ",outcome=\"refused\"}", "1"},
        {"quelmarin_queue_records_refused_repeatedly" + labels + "}", "0"},
        {"quelmarin_queue_records_set_aside" + labels + "}", "0"},
        {"quelmarin_responses_held" + labels + "}", "0"},
        {"quelmarin_requests_interrupted" + labels + "}", "0"},
        {"quelmarin_files_set_aside" + labels + "}", "0"},
        {"quelmarin_gateway_last_contact_timestamp_seconds" + labels + "}", "1767225600"},
        {"quelmarin_gateway_reachable" + labels + "}", "0"},
        {"quelmarin_needs_person" + labels + ",reason=\"queue_stale\"}", "1"},
        {"quelmarin_needs_person" + labels + ",reason=\"other\"}", "0"},
    };
    EXPECT_EQ(Samples(text), expected) << text;
    // The end marker with its newline is 6 characters long.
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

// Nothing known of the gateway yet: no sample rather than a made-up one.
TEST(ClientMetrics, UnknownGatewayFiguresAreLeftOut) {
    ClientMetrics m = Sample("a", "");
    m.lastGatewayContact = 0;
    m.gatewayReachable = -1;
    const std::string text = METRICS_Format({m});
    // The family is still announced; only its samples are missing.
    EXPECT_NE(text.find("# TYPE quelmarin_gateway_reachable gauge\n"), std::string::npos);
    // The brace tells a sample from the family's comment lines, where a space follows the name.
    EXPECT_EQ(text.find("quelmarin_gateway_reachable{"), std::string::npos) << text;
    EXPECT_EQ(text.find("quelmarin_gateway_last_contact_timestamp_seconds{"), std::string::npos);
}

// Several instances in one text: each family once, its samples together,
// as the format requires.
TEST(ClientMetrics, SeveralClientsShareEachFamily) {
    // The third client name holds the single byte F1, the Latin-1 n with tilde, which must come
    // out as the UTF-8 pair C3 B1. The literal is split because the "e" would otherwise be read as
    // another hex digit of the escape.
    const std::string text = METRICS_Format({Sample("a", "QM01"), Sample("b", "QM02"),
                                             Sample("c",
                                                    "Nu\xf1"
                                                    "ez")});
    std::set<std::string> begun;
    std::string current;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.rfind("# TYPE ", 0) == 0) {
            // 7 is the length of "# TYPE ". In "# TYPE quelmarin_client_up gauge" the next space
            // is at 26, which leaves the 19 characters of the name.
            current = line.substr(7, line.find(' ', 7) - 7);
            // The insert fails when the family was announced before, which would mean its samples
            // are split.
            EXPECT_TRUE(begun.insert(current).second) << "family twice: " << current;
            EXPECT_EQ(current.rfind("quelmarin_", 0), 0u) << current;
            if (line.substr(line.rfind(' ') + 1) == "counter") {
                EXPECT_EQ(current.substr(current.size() - 6), "_total") << current;
            }
        } else if (!line.empty() && line[0] != '#') {
            // Each sample must belong to the family announced last; the name ends at its labels
            // or, without any, at the space.
            EXPECT_EQ(line.substr(0, line.find_first_of("{ ")), current) << line;
        }
    }
    // Three adjacent lines in one search: this also fixes the order of the clients as that of the
    // input.
    EXPECT_NE(text.find("quelmarin_client_up{instance_name=\"a\",client=\"QM01\"} 1\n"
                        "quelmarin_client_up{instance_name=\"b\",client=\"QM02\"} 1\n"
                        "quelmarin_client_up{instance_name=\"c\",client=\"Nu\xc3\xb1"
                        "ez\"} 1\n"),
              std::string::npos)
        << text;
    // Comes last because the skip leaves the test; the checks above have run by then.
    const PromtoolCheck check = Promtool_CheckMetrics(text);
    if (!check.available) {
        GTEST_SKIP() << kPromtoolMissing;
    }
    EXPECT_TRUE(check.passed) << check.output << "\n" << text;
}

}  // namespace
