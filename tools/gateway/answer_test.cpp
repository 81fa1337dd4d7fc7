/*
 * Compares the strings that the functions of answer.h return with expected ones, without opening a
 * socket. One request Tran with two items feeds most of the answer tests: BuildAnswerTran gives
 * the fields, and BuildAnswerBytes is then measured against that same Tran, framed or damaged. The
 * strict tests start from a second, well-formed Tran and spoil one field at a time. References are
 * passed in as arguments, so the expected answers are the same on each run.
 */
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

// G06 holds both records back to back, 106 characters with no separator, so the item boundaries
// come from the width of 53 alone (15+3+10+3+10+10+1+1).
const std::string kRequest =
    "|G99=000020|G52=000123|G04=00000000001234|G08=0000556677|G06=" + kItems + "|G21=3|G00=0|";

// A result record is 15+10+5+10+10 characters. The percentage gains two decimals (040 becomes
// 04000), and the last amount is that share of the one before it: 12000 at 40% is 4800, and 50000
// at 100% stays 50000.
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

// The detail length counts items: partial gives one record of 50 though the request has two,
// no-f52 gives both, and reject and refuse give none. The code "NF" is passed in each case, yet
// among these only reject takes it as F50.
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

// F99 is G99 plus one, kept at six digits: 000020 gives 000021. A request without G99 still gets a
// type, 000031.
TEST(GatewayAnswer, MessageTypeFollowsTheRequestKind) {
    EXPECT_EQ(FieldValue(BuildAnswerTran("|G99=000020|", Scenario::Approve, 1), "F99"), "000021");
    EXPECT_EQ(FieldValue(BuildAnswerTran("|G99=000010|", Scenario::Approve, 1), "F99"), "000011");
    EXPECT_EQ(FieldValue(BuildAnswerTran("|G12=1|", Scenario::Approve, 1), "F99"), "000031");
}

// F51's own text has 22 characters here, so 2978 dots bring it to 3000 and the whole Tran grows by
// exactly that number.
TEST(GatewayAnswer, TextLengthPadsF51AndLeavesTheOtherFields) {
    const std::string plain = BuildAnswerTran(kRequest, Scenario::Refuse, 2);
    const std::string padded = BuildAnswerTran(kRequest, Scenario::Refuse, 2, "ND", 3000);
    EXPECT_EQ(FieldValue(padded, "F51"), "ERROR EN LA VALIDACION" + std::string(2978, '.'));
    EXPECT_EQ(padded.size(), plain.size() + 2978);
    EXPECT_EQ(FieldValue(padded, "F50"), "ER");
    EXPECT_EQ(FieldValue(padded, "F99"), "000021");
    // A text already longer stays as it is.
    EXPECT_EQ(BuildAnswerTran(kRequest, Scenario::Refuse, 2, "ND", 5), plain);
}

// Five characters are no whole number of 53-character records, so F06 is left out entirely rather
// than sent empty.
TEST(GatewayAnswer, ItemsOfAnotherShapeGiveNoDetail) {
    std::string answer = BuildAnswerTran("|G99=000020|G06=12345|", Scenario::Approve, 1);
    EXPECT_EQ(answer.find("F06"), std::string::npos);
}

// The announced length of a packet: the bytes after the length field.
uint32_t Announced(const std::string& bytes) {
    // The length is big-endian. Each byte goes through unsigned char first, since a plain char of
    // 0x80 or more may be negative and would fill the upper bits when widened.
    return (uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
           (uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
           (uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
           uint32_t{static_cast<unsigned char>(bytes[3])};
}

TEST(GatewayAnswer, FaultScenariosDamageTheAnswerBytes) {
    const std::string whole = BuildAnswerBytes(kRequest, 1, Scenario::Approve, 5);
    const std::string tran = BuildAnswerTran(kRequest, Scenario::Approve, 5);
    ASSERT_EQ(whole.size(), 10 + tran.size());
    // The six bytes beyond the Tran are the type (2) and the tag (4); the length field does not
    // count its own four.
    EXPECT_EQ(Announced(whole), tran.size() + 6);
    EXPECT_EQ(whole.substr(4, 6), std::string("\0\1GATE", 6));
    EXPECT_EQ(whole.substr(10), tran);

    EXPECT_EQ(BuildAnswerBytes(kRequest, 1, Scenario::Short, 5), whole.substr(0, 5));
    EXPECT_EQ(BuildAnswerBytes(kRequest, 3, Scenario::HeaderOnly, 5),
              std::string("\0\0\0\6\0\3GATE", 10));
    EXPECT_EQ(BuildAnswerBytes(kRequest, 1, Scenario::NoHeader, 5), tran);
    // These scenarios differ in how the bytes are sent, which is the sender's work, so the bytes
    // built here equal a plain approval.
    for (Scenario whole_answer :
         {Scenario::Trickle, Scenario::ResetMidway, Scenario::Split, Scenario::SplitLate}) {
        EXPECT_EQ(BuildAnswerBytes(kRequest, 1, whole_answer, 5), whole);
    }

    const std::string oversize = BuildAnswerBytes(kRequest, 1, Scenario::Oversize, 5);
    ASSERT_EQ(oversize.size(), kOversizeAnswerBytes);
    EXPECT_EQ(Announced(oversize), kOversizeAnswerBytes - 4);
    EXPECT_EQ(oversize.substr(10, tran.size()), tran);  // a usable answer comes first
    EXPECT_EQ(oversize.back(), '|');

    // The client reads the Tran up to the zero byte, where F52 has not come yet.
    const std::string zero = BuildAnswerBytes(kRequest, 1, Scenario::ZeroByte, 5);
    EXPECT_EQ(Announced(zero), zero.size() - 4);
    EXPECT_EQ(std::string(zero.c_str() + 10), "|F50=VS|F51=APROBADA|");
    EXPECT_NE(zero.find("F52=GW0000000005"), std::string::npos);
}

TEST(GatewayAnswer, ScenarioNames) {
    EXPECT_EQ(ParseScenario("accept-reset"), Scenario::AcceptReset);
    EXPECT_EQ(ParseScenario("reset-midway"), Scenario::ResetMidway);
    EXPECT_TRUE(ActsOnAccept(Scenario::AcceptClose));
    EXPECT_FALSE(ActsOnAccept(Scenario::Silent));
    EXPECT_EQ(ParseScenario("split"), Scenario::Split);
    EXPECT_EQ(ParseScenario("split-late"), Scenario::SplitLate);
    EXPECT_EQ(ParseScenario("no-f52"), Scenario::NoReference);
    EXPECT_FALSE(ParseScenario("approved").has_value());
}

// A request as strict mode wants it; each case spoils one field.
const std::string kWellFormed =
    "|G52=0|G12=290020|G13=20240315|G01=1234|G02=10/03/2024|G22=Perez|G07=0000004567"
    "|G08=0000004567"
    "|G04=00012345|G06=" +
    kItems + "|G21=3|G99=000020|G00=0|";

// Replaces one field's value in a copy of kWellFormed. The 2 skips the bar and the equals sign.
// The field must be present there and closed by a bar, or the positions found mean nothing.
std::string Spoiled(const std::string& field, const std::string& value) {
    std::string tran = kWellFormed;
    size_t start = tran.find("|" + field + "=") + field.size() + 2;
    size_t end = tran.find('|', start);
    return tran.replace(start, end - start, value);
}

TEST(GatewayStrict, RejectsTheFirstMalformedFieldByName) {
    EXPECT_EQ(StrictProblem(kWellFormed), "");
    // Positions in G06 follow the 53-character record: the unit price of item 1 starts at 41
    // (15+3+10+3+10) and ends before 51, and item 2 starts at 53 with a 15-character code. Cutting
    // to 52 leaves no whole record, so the problem names Item without a number.
    const struct {
        std::string tran;
        const char* problem;
    } cases[] = {
        {Spoiled("G02", "3-/-0/2024"), "CAMPO G02 INVALIDO (FechaReceta)"},
        {Spoiled("G02", "00/00/0000"), "CAMPO G02 INVALIDO (FechaReceta)"},
        {Spoiled("G02", "10/13/2024"), "CAMPO G02 INVALIDO (FechaReceta)"},
        {Spoiled("G01", ""), "CAMPO G01 INVALIDO (Prestador/Codigo)"},
        {Spoiled("G07", "00000045678"), "CAMPO G07 INVALIDO (Credencial/Numero)"},
        {Spoiled("G04", "00000000000000"), "CAMPO G04 INVALIDO (Formulario/Numero)"},
        {Spoiled("G06", kItems.substr(0, 52)), "CAMPO G06 INVALIDO (Item)"},
        // The unit price of an amount written without decimals: zero.
        {Spoiled("G06", kItems.substr(0, 41) + "0000000000" + kItems.substr(51)),
         "CAMPO G06 INVALIDO (Item[1]/ImporteUnitario)"},
        {Spoiled("G06", kItems.substr(0, 53) + "779 1234 567890" + kItems.substr(68)),
         "CAMPO G06 INVALIDO (Item[2]/CodBarras)"},
        {Spoiled("G21", "x"), "CAMPO G21 INVALIDO (Item/CantidadSolicitada)"},
        {Spoiled("G52", ""), "CAMPO G52 INVALIDO (NroReferencia)"},
        {Spoiled("G12", "2900"), "CAMPO G12 INVALIDO (CodAccion)"},
        {Spoiled("G13", "2024-03-15"), "CAMPO G13 INVALIDO (InicioTrx/Fecha)"},
        {Spoiled("G08", "000AB-4567"), "CAMPO G08 INVALIDO (Credencial/Numero)"},
        {Spoiled("G22", "Perez\nGarcia"), "CAMPO G22 INVALIDO (Beneficiario/Apellido)"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(StrictProblem(each.tran), each.problem) << each.tran;
    }
    // The rejection carries the text as F51, with F50 "ND".
    std::string answer =
        BuildAnswerTran(cases[0].tran, Scenario::Reject, 1, "ND", 0, StrictProblem(cases[0].tran));
    EXPECT_EQ(FieldValue(answer, "F50"), "ND");
    EXPECT_EQ(FieldValue(answer, "F51"), "CAMPO G02 INVALIDO (FechaReceta)");
}

TEST(GatewayOutcomeRules, FirstMatchingRuleChoosesTheOutcome) {
    std::string error;
    auto rules = ParseOutcomeRules(
        "# per request\n\nG52=000123 partial\r\nG04=00000000001234 reject NF\n"
        "  G52=000123 refuse\n",
        error);
    ASSERT_TRUE(rules) << error;
    ASSERT_EQ(rules->size(), 3u);
    // kRequest satisfies all three rules; the first in the file wins, so the later refuse for the
    // same G52 is not reached.
    const OutcomeRule* rule = MatchOutcomeRule(*rules, kRequest);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Outcome, Scenario::Partial);
    rule = MatchOutcomeRule(*rules, "|G52=9|G04=00000000001234|");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Outcome, Scenario::Reject);
    EXPECT_EQ(rule->RejectCode, "NF");
    // A value is matched whole, a field by its whole name.
    EXPECT_EQ(MatchOutcomeRule(*rules, "|G52=0001234|G04=1234|"), nullptr);
    EXPECT_EQ(MatchOutcomeRule(*rules, "|G521=000123|"), nullptr);

    // In turn: no equals sign, an unknown scenario, an empty field name, a fault that acts before
    // there is a request to match, and a word too many.
    for (const char* bad : {"G52 partial\n", "G52=1 sometimes\n", "=1 approve\n",
                            "G52=1 accept-reset\n", "G52=1 reject NF extra\n"}) {
        EXPECT_FALSE(ParseOutcomeRules(bad, error)) << bad;
        EXPECT_NE(error.find("line 1"), std::string::npos);
    }
}

}  // namespace
}  // namespace gateway
