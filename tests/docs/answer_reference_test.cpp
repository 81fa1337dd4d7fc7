// docs/requests.md against the response writer: on every path an
// application meets (the gateway's approval, partial approval, rejection,
// other status, the client's own authorization, its error response, a
// cancellation), the element the reference names as the answer's reference
// holds it, under the name the reference gives, and the request's own
// NroReferencia is echoed untouched. The answers are made the way the client
// and the gateway simulator make them.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "answer.h"
#include "contingency/contingency.h"
#include "e2e/harness.h"
#include "markdown_table.h"
#include "trx/tran.h"
#include "xml/request_reader.h"
#include "xml/request_state.h"
#include "xml/response_writer.h"

namespace {

// Read from the source tree at run time, so the test judges the reference as it stands there.
std::string Reference() {
    return e2e::ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/docs/requests.md");
}

// Table cells carry element names in backticks, which the names in the XML lack.
std::string Unquoted(std::string cell) {
    std::erase(cell, '`');
    return cell;
}

struct XmlDocDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// The text of every node `xpath` selects in `document`, and their names.
struct Selected {
    // The two lists run in parallel: names[i] and texts[i] belong to the same node, in the order
    // of the node set.
    std::vector<std::string> names;
    std::vector<std::string> texts;
};

Selected Select(xmlDoc* document, const std::string& xpath) {
    Selected selected;
    // The context is declared before the result, so the result is freed first.
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(
        xmlXPathNewContext(document), xmlXPathFreeContext);
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context.get()),
        xmlXPathFreeObject);
    EXPECT_NE(result, nullptr) << xpath;
    // An expression that selects nothing can leave the node set null; the caller then gets two
    // empty lists and decides whether that is a failure.
    if (result == nullptr || result->nodesetval == nullptr) {
        return selected;
    }
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlNode* node = result->nodesetval->nodeTab[i];
        selected.names.emplace_back(reinterpret_cast<const char*>(node->name));
        // libxml2 returns a newly allocated copy here, which has to be released with xmlFree after
        // the text is copied.
        xmlChar* content = xmlNodeGetContent(node);
        selected.texts.emplace_back(content != nullptr ? reinterpret_cast<const char*>(content)
                                                       : "");
        xmlFree(content);
    }
    return selected;
}

std::string Field(const std::string& tran, const char* name) {
    // Room for the whole Tran and its terminator, so that a value taken from it fits. Returning
    // through c_str() cuts the string at the terminator and drops the unused rest of the buffer.
    std::string value(tran.size() + 1, '\0');
    if (TRX_TranGetField(tran.c_str(), name, value.data(), value.size()) == nullptr) {
        return "";
    }
    return value.c_str();
}

// The request as the exchange holds it once read: G99 rewritten and last.
void ReadRequest(RequestState& request, const std::string& content) {
    // The ASSERT macros need a function that returns void, which is why the request is filled
    // through a reference.
    ASSERT_EQ(Quelmarin_ReadFileInput(request, "request.xml", content), 0);
    ASSERT_NE(Quelmarin_MoveTransactionTypeLast(request.Tran, sizeof request.Tran), -1);
}

// The gateway simulator's answer, with F00 as the exchange adds it.
std::string GatewayAnswer(const RequestState& request, gateway::Scenario scenario) {
    std::string answer = gateway::BuildAnswerTran(request.Tran, scenario, 4711);
    const std::string status = Field(answer, "F50");
    // F00 follows from the status in F50: VS and VP give 00, every other status gives 01, a
    // missing one included.
    answer += std::string("F00=") + (status == "VS" || status == "VP" ? "00" : "01") + "|";
    return answer;
}

// Chosen so that it cannot pass for an answer's reference: it neither starts with GW nor has the
// form of the client's number.
constexpr char kOwnReference[] = "555";
// Selects the first element after Rta whatever its name, so the same rule serves the answers that
// name it differently. The star matches elements only, so white space between them does not count.
constexpr char kAnswerRule[] = "/MensajeADESFA/EncabezadoMensaje/Rta/following-sibling::*[1]";

TEST(AnswerReference, TheDocumentedElementHoldsTheAnswersReferenceOnEveryPath) {
    const std::string text = Reference();
    // The reference must quote the very expression evaluated below; otherwise the test would prove
    // a rule that readers are not given.
    ASSERT_NE(text.find(std::string("`") + kAnswerRule + "`"), std::string::npos)
        << "the rule is stated as " << kAnswerRule;
    const std::string sample =
        e2e::ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request.xml");
    // The pattern stops at the next tag, so only the value changes. NroReferenciaCancel is not
    // touched, because the closing bracket must follow the name directly.
    const std::string validation =
        std::regex_replace(sample, std::regex("<NroReferencia>[^<]*<"),
                           std::string("<NroReferencia>") + kOwnReference + "<");
    const std::string cancellation =
        std::regex_replace(validation, std::regex("<CodAccion>290020<"), "<CodAccion>290030<");
    // A replacement that finds nothing returns its input unchanged. This stops the test if the
    // example no longer carries action 290020, when the cancellation rows would silently use a
    // validation.
    ASSERT_NE(cancellation, validation);

    ContingencySettings settings;
    settings.Terminals = {"T1"};
    using Answer = std::function<std::string(const RequestState&)>;
    // Serves both the validation and the cancellation, with a fixed number in the client's form.
    // Failures use EXPECT because ASSERT cannot be used in a lambda that returns a string.
    const Answer own = [](const RequestState& request) {
        char tran[kResponseTranSize] = {};
        EXPECT_EQ(Quelmarin_BuildAutoResponseTran("I20260000042", "01", 0, request.Tran, false,
                                                  tran, sizeof tran),
                  0);
        return std::string(tran);
    };
    // Points at one of the two request texts above, which outlive the map.
    struct Path {
        const std::string* request;
        Answer answer;
    };
    // The keys are the first column of the documentation's table, letter for letter: renaming a
    // row there means renaming it here.
    const std::map<std::string, Path> paths = {
        {"Approval",
         {&validation,
          [](const RequestState& r) { return GatewayAnswer(r, gateway::Scenario::Approve); }}},
        {"Partial approval",
         {&validation,
          [](const RequestState& r) { return GatewayAnswer(r, gateway::Scenario::Partial); }}},
        {"Rejection",
         {&validation,
          [](const RequestState& r) { return GatewayAnswer(r, gateway::Scenario::Reject); }}},
        {"Other status",
         {&validation,
          [](const RequestState& r) { return GatewayAnswer(r, gateway::Scenario::Refuse); }}},
        {"Client's own authorization", {&validation, own}},
        {"Client's own authorization of a cancellation", {&cancellation, own}},
        {"Client's error response",
         {&validation,
          [&](const RequestState& request) {
              char tran[kResponseTranSize] = {};
              EXPECT_EQ(Quelmarin_BuildErrorResponseTran(settings, request.Tran, 0, "ND",
                                                         "Formato de Troquel invalido", tran,
                                                         sizeof tran),
                        0);
              return std::string(tran);
          }}},
        {"Cancellation accepted",
         {&cancellation,
          [](const RequestState& r) { return GatewayAnswer(r, gateway::Scenario::Approve); }}},
        {"Cancellation rejected",
         {&cancellation,
          [](const RequestState& r) { return GatewayAnswer(r, gateway::Scenario::Reject); }}},
    };

    const auto rows = MarkdownTableRows(text, "### Which reference is the answer", true);
    // The count catches a path added or left out on one side only; the lookup in the loop catches
    // a row under an unknown name.
    ASSERT_EQ(rows.size(), paths.size()) << "one row for every path";
    e2e::TempDir dir;
    for (const auto& row : rows) {
        // The columns as used below: the path, the expected TipoMsj, the element that holds the
        // answer's reference, and a description of its content.
        ASSERT_EQ(row.size(), 4u);
        SCOPED_TRACE(row[0]);
        auto path = paths.find(row[0]);
        ASSERT_NE(path, paths.end()) << "a path the test does not know";
        RequestState request;
        ReadRequest(request, *path->second.request);
        const std::string answer = path->second.answer(request);
        // The expected value comes from the answer's Tran, not from the XML, so the writer's
        // output is compared with what it was given.
        const std::string reference = Field(answer, "F52");
        const std::string file = dir.sub("response.xml");
        ASSERT_EQ(Quelmarin_WriteFileOutput(request, file.c_str(), answer.c_str()), 0) << answer;

        std::unique_ptr<xmlDoc, XmlDocDeleter> response(
            xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET));
        ASSERT_NE(response, nullptr);
        // Comparing whole lists also requires that there is exactly one TipoMsj.
        EXPECT_EQ(Select(response.get(), "/MensajeADESFA/EncabezadoMensaje/TipoMsj").texts,
                  std::vector<std::string>{row[1]});
        const Selected answerElement = Select(response.get(), kAnswerRule);
        // Exactly one element must be found before it is indexed. This holds for the rows that
        // promise nothing too: the element is there, but empty.
        ASSERT_EQ(answerElement.names.size(), 1u);
        EXPECT_EQ(answerElement.names[0], Unquoted(row[2]));
        EXPECT_EQ(answerElement.texts[0], reference) << answer;
        // What the table says it holds.
        if (row[3].find("nothing") != std::string::npos) {
            EXPECT_EQ(reference, "");
        } else if (row[3].find("client's number") != std::string::npos) {
            // The whole text must match: a letter, four digits, then seven, as in I 2026 0000042.
            EXPECT_TRUE(std::regex_match(reference, std::regex("[GI][0-9]{4}[0-9]{7}")))
                << reference;
        } else {
            // Any other wording in the cell means a reference given by the gateway, which starts
            // with GW. Searching backwards from position 0 tests the start only.
            EXPECT_EQ(reference.rfind("GW", 0), 0u) << reference;
        }
        // The request's own reference is echoed, first; on a cancellation it is
        // the last NroReferencia too, which therefore is not the answer's.
        const Selected own =
            Select(response.get(), "/MensajeADESFA/EncabezadoMensaje/NroReferencia");
        // Stops here when there is none, since front() and back() need at least one element.
        ASSERT_FALSE(own.texts.empty());
        EXPECT_EQ(own.texts.front(), kOwnReference);
        if (row[2] == "`NroReferenciaCancel`") {
            // The answer's reference has an element of its own here, so the request's must be the
            // single NroReferencia.
            EXPECT_EQ(own.texts, std::vector<std::string>{kOwnReference});
        } else {
            // On the other paths the answer's reference is also a NroReferencia, placed after the
            // echoed one. When the answer carries no reference, this last element must be empty,
            // not a repeat of 555.
            EXPECT_EQ(own.texts.back(), reference);
        }
    }
}

}  // namespace
