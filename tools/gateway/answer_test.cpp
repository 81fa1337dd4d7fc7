#include "answer.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// Two item records of 53 characters, as the client builds them.
const std::string kItems =
    "000007790001234"
    "002"
    "0000012345"
    "040"
    "0000000000"
    "0000012000"
    "S"
    "N"
    "000007790005678"
    "001"
    "0000067890"
    "100"
    "0000000000"
    "0000050000"
    "N"
    "N";

const std::string kRequest =
    "|G99=000020|G52=000123|G04=00000000001234|G08=0000556677|G06=" + kItems + "|G21=3|G00=0|";

TEST(GatewayAnswer, ApproveAnswersEveryItemWithFiftyCharacterRecords) {
    std::string answer = BuildAnswerTran(kRequest, Scenario::Approve, 7);
    EXPECT_EQ(answer,
              "|F52=GW0000000007|F50=VS|F51=APROBADA|F04=00000000001234|F08=0000556677|F06="
              "000007790001234"
              "0000012345"
              "04000"
              "0000012000"
              "0000004800"
              "000007790005678"
              "0000067890"
              "10000"
              "0000050000"
              "0000050000"
              "|F99=000021|");
}

TEST(GatewayAnswer, ScenariosChooseStatusReferenceAndDetail) {
    struct Case {
        Scenario scenario;
        const char* status;
        bool hasReference;
        size_t detailLength;
    };
    const Case cases[] = {
        {Scenario::Partial, "VP", true, 50},
        {Scenario::Reject, "NF", true, 0},
        {Scenario::Refuse, "ER", true, 0},
        {Scenario::NoReference, "VS", false, 100},
    };
    for (const Case& c : cases) {
        std::string answer = BuildAnswerTran(kRequest, c.scenario, 1, "NF");
        SCOPED_TRACE(answer);
        EXPECT_EQ(FieldValue(answer, "F50"), c.status);
        EXPECT_EQ(answer.find("F52=") != std::string::npos, c.hasReference);
        EXPECT_EQ(FieldValue(answer, "F06").size(), c.detailLength);
        EXPECT_EQ(answer.back(), '|');
    }
}

TEST(GatewayAnswer, MessageTypeFollowsTheRequestKind) {
    EXPECT_EQ(FieldValue(BuildAnswerTran("|G99=000020|", Scenario::Approve, 1), "F99"), "000021");
    EXPECT_EQ(FieldValue(BuildAnswerTran("|G99=000010|", Scenario::Approve, 1), "F99"), "000011");
    EXPECT_EQ(FieldValue(BuildAnswerTran("|G12=1|", Scenario::Approve, 1), "F99"), "000031");
}

TEST(GatewayAnswer, ItemsOfAnotherShapeGiveNoDetail) {
    std::string answer = BuildAnswerTran("|G99=000020|G06=12345|", Scenario::Approve, 1);
    EXPECT_EQ(answer.find("F06"), std::string::npos);
}

TEST(GatewayAnswer, ScenarioNames) {
    EXPECT_EQ(ParseScenario("split"), Scenario::Split);
    EXPECT_EQ(ParseScenario("no-f52"), Scenario::NoReference);
    EXPECT_FALSE(ParseScenario("approved").has_value());
}

}  // namespace
}  // namespace gateway
