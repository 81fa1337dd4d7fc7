/*
 * Checks the request judge at its three levels: single values as written, a whole Tran as sent,
 * and the list of finding codes. Written values run through a table of rule, value and expected
 * code. The Tran test first shows that a well-formed request gives no findings, then spoils many
 * fields at once and compares the full list, so a missing, extra or misplaced finding fails it.
 * The Tran cases depend on the request catalogue, so a change of its fields, order or widths shows
 * up here.
 */
#include "xml/request_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// The forms at their edges: what passes and what each failure is called.
TEST(WrittenValue, FormsAndTheirEdges) {
    // The Date form ignores the length, so 0 serves here.
    constexpr ValueRule kDate{ValueForm::Date, 0, false};
    constexpr ValueRule kCredential{ValueForm::Number, 10, true};
    constexpr ValueRule kPercent{ValueForm::Percent, 3, false};
    constexpr ValueRule kPrice{ValueForm::Amount, 10, true};
    // Differs from kPrice only in allowing zero, so that "0.00" fails under one rule and passes
    // under the other.
    constexpr ValueRule kCovered{ValueForm::Amount, 10, false};
    constexpr ValueRule kAction{ValueForm::ActionCode, 6, false};
    constexpr ValueRule kGeneric{ValueForm::GenericCode, 1, false};
    constexpr ValueRule kPlan{ValueForm::Short, 3, false};
    const struct {
        ValueRule rule;
        const char* value;
        // Empty when the value must pass; otherwise the one code expected, even for a value that
        // breaks more than one rule.
        std::optional<FindingCode> problem;
    } cases[] = {
        {kDate, "20240229", std::nullopt},  // a leap year
        {kDate, "20230229", FindingCode::BadDate},
        {kDate, "19000101", std::nullopt},
        {kDate, "18991231", FindingCode::BadDate},
        {kDate, "20240431", FindingCode::BadDate},
        {kDate, "2024031", FindingCode::BadDate},
        {kDate, "2024-03-1", FindingCode::BadDate},
        {kCredential, "4567", std::nullopt},
        {kCredential, "0000000001", std::nullopt},
        {kCredential, "000", FindingCode::Zero},
        {kCredential, "12345678901", FindingCode::TooLong},
        {kCredential, "45 67", FindingCode::NotDigits},
        {kCredential, "-4567", FindingCode::NotDigits},
        {kPercent, "40", std::nullopt},
        {kPercent, "40.00", std::nullopt},
        {kPercent, "100.00", std::nullopt},
        {kPercent, "0", std::nullopt},
        {kPercent, "100.01", FindingCode::BadPercent},
        {kPercent, "40.5", FindingCode::BadPercent},
        {kPercent, "101", FindingCode::BadPercent},
        {kPercent, "0040", FindingCode::TooLong},
        {kPercent, "40,00", FindingCode::BadPercent},
        {kPercent, ".50", FindingCode::BadPercent},
        {kPrice, "308.60", std::nullopt},
        {kPrice, "99999999.99", std::nullopt},
        {kPrice, "100000000.00", FindingCode::TooLong},
        {kPrice, "0.00", FindingCode::Zero},
        {kCovered, "0.00", std::nullopt},
        {kPrice, "12.5", FindingCode::BadAmount},
        {kPrice, ".50", FindingCode::BadAmount},
        {kPrice, "1,000.00", FindingCode::BadAmount},
        {kAction, "290020", std::nullopt},
        {kAction, "29002", FindingCode::BadCode},
        {kGeneric, "R", std::nullopt},
        {kGeneric, "N", std::nullopt},
        {kGeneric, "S", FindingCode::BadCode},
        {kPlan, "A05", std::nullopt},
        {kPlan, "A050", FindingCode::TooLong},
    };
    for (const auto& c : cases) {
        // Adds the value to a failure message, since the assertions are the same lines for each
        // case.
        SCOPED_TRACE(c.value);
        const std::optional<ValueProblem> problem = Quelmarin_JudgeWrittenValue(c.rule, c.value);
        // ASSERT, not EXPECT: it leaves the test when one side has a problem and the other has
        // none, so c.problem is known to hold a code when it is dereferenced below.
        ASSERT_EQ(problem.has_value(), c.problem.has_value());
        if (problem) {
            EXPECT_EQ(problem->Code, *c.problem);
            EXPECT_NE(problem->Text.find(std::string("\"") + c.value + "\""), std::string::npos)
                << problem->Text;
        }
    }
}

// The Tran as the gateway gets it: fields named exactly (G20 is not G201),
// G99 the exchange's own, every problem in catalogue order.
TEST(SentTran, JudgesEveryFieldByTheCatalogue) {
    // Adjacent literals join into one string: two records of 53 characters, 106 in all, with no
    // separator between them.
    const std::string items =
        "000007791234567002000123456704000000123450000030860SN"
        "000007790987654001000765432110000000050000000005000NN";
    // G20 is absent while G201 is present, and G02 holds a leap day, so the rewriting of the date
    // is exercised as well. The G99 value is arbitrary because that field is skipped.
    const std::string wellFormed =
        "|G52=0|G12=290020|G201=080|G01=1234|G02=29/02/2024|G07=0000004567"
        "|G08=0000004567|G04=12345|G05=040|G06=" +
        items + "|G21=3|G99=ANYTHING|";
    EXPECT_TRUE(Quelmarin_JudgeSentTran(wellFormed).empty());
    // wellFormed ends in a bar, which the appended G20 needs in front of it to be found. The empty
    // G13 shows that an optional field may be sent without a value.
    EXPECT_TRUE(Quelmarin_JudgeSentTran(wellFormed + "G20=DNI|G13=|").empty());

    // G52 is left out and the other faults are one to a field; G06 gets 54 characters, one more
    // than a record. G12 and G21 stay correct and must not appear in the result.
    const auto problems = Quelmarin_JudgeSentTran(
        "|G12=290020|G01=12AB|G02=2024-03-10|G07=4567|G08=00000045678|G04=0|G05=150|G06=" +
        items.substr(0, 53) + "X" + "|G21=3|G22=a\tb|");
    // Each finding is flattened to field, element and code name, which leaves the wording of the
    // texts free to change and makes a mismatch readable.
    std::vector<std::string> named;
    for (const SentProblem& problem : problems) {
        named.push_back(problem.Field + " " + problem.Element + " " +
                        Quelmarin_FindingCodeName(problem.Code));
    }
    // G22 stands last in the Tran but is expected before G07: the order is the catalogue's, not
    // that of the input.
    EXPECT_EQ(named, (std::vector<std::string>{
                         "G52 EncabezadoMensaje/NroReferencia required",
                         "G01 EncabezadoMensaje/Prestador/Codigo not-digits",
                         "G02 EncabezadoReceta/FechaReceta bad-date",
                         "G22 EncabezadoReceta/Beneficiario/Apellido control-character",
                         "G07 EncabezadoReceta/Credencial/Numero wrong-length",
                         "G08 EncabezadoReceta/Credencial/Numero too-long",
                         "G04 EncabezadoReceta/Formulario/Numero zero",
                         "G05 DetalleReceta/Item[1]/PorcentajeCobertura bad-percent",
                         "G06 DetalleReceta/Item bad-item-record",
                     }));
}

// An application filters on the codes: no two alike.
TEST(FindingCodes, NamesAreDistinct) {
    // A set of std::string compares the names' text; with const char* it would compare addresses
    // and could miss two equal names.
    std::set<std::string> names;
    for (FindingCode code : Quelmarin_FindingCodes()) {
        EXPECT_TRUE(names.insert(Quelmarin_FindingCodeName(code)).second)
            << Quelmarin_FindingCodeName(code);
    }
}

}  // namespace
