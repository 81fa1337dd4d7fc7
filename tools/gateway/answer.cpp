/*
 * Turns one gateway request into an answer shaped by a Scenario. BuildAnswerBytes has
 * BuildAnswerTran compose the Tran text from fields of the request, frames it with TRX_MakePacket,
 * then bends text or packet where the scenario asks for it. Separately, ParseOutcomeRules reads a
 * rule text and MatchOutcomeRule picks the rule a request meets, giving a Scenario and reject code
 * of the kind the builders take. FieldValue does the reading of fields for both paths, and no
 * function keeps anything from one call to the next.
 */
#include "answer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "trx/packet.h"
#include "xml/request_rules.h"

namespace gateway {
namespace {

// One 50-character result record per item: bar code 15, troquel 10,
// coverage with two implied decimals 5, unit price 10, covered amount 10.
std::vector<std::string> ResultRecords(std::string_view items) {
    std::vector<std::string> records;
    // A length that is not a whole number of items yields no records at all, so the answer then
    // goes out without F06.
    if (items.empty() || items.size() % kItemRecordLength != 0) {
        return records;
    }
    for (size_t at = 0; at + kItemRecordLength <= items.size(); at += kItemRecordLength) {
        std::string_view item = items.substr(at, kItemRecordLength);
        std::string barCode(item.substr(0, 15));
        std::string troquel(item.substr(18, 10));
        std::string percent(item.substr(28, 3));
        std::string unitPrice(item.substr(41, 10));
        long long unit = atoll(unitPrice.c_str());
        // Integer division drops the fraction: percent "070" on unit 0000012345 gives 864150 / 100
        // = 8641, and the record ends in 07000, 0000012345, 0000008641.
        long long covered = unit * atoll(percent.c_str()) / 100;
        char amounts[64];
        snprintf(amounts, sizeof amounts, "%s00%010lld%010lld", percent.c_str(), unit, covered);
        records.push_back(barCode + troquel + amounts);
    }
    return records;
}

// Only the first field adds the opening bar; each one closes with its own, giving
// "|F50=VS|F51=APROBADA|". FieldValue needs that bar before a name to find it.
void Put(std::string& tran, std::string_view name, std::string_view value) {
    if (tran.empty()) {
        tran += '|';
    }
    tran.append(name).append("=").append(value).append("|");
}

}  // namespace

// The match is exact, case included; an unknown name gives nullopt, which ParseOutcomeRules
// reports as a bad line.
std::optional<Scenario> ParseScenario(std::string_view name) {
    struct Entry {
        std::string_view name;
        Scenario scenario;
    };
    static constexpr Entry kScenarios[] = {
        {"approve", Scenario::Approve},
        {"partial", Scenario::Partial},
        {"reject", Scenario::Reject},
        {"refuse", Scenario::Refuse},
        {"no-f52", Scenario::NoReference},
        {"close", Scenario::Close},
        {"silent", Scenario::Silent},
        {"split", Scenario::Split},
        {"split-late", Scenario::SplitLate},
        {"accept-reset", Scenario::AcceptReset},
        {"accept-close", Scenario::AcceptClose},
        {"short", Scenario::Short},
        {"header-only", Scenario::HeaderOnly},
        {"oversize", Scenario::Oversize},
        {"zero-byte", Scenario::ZeroByte},
        {"no-header", Scenario::NoHeader},
        {"trickle", Scenario::Trickle},
        {"reset-midway", Scenario::ResetMidway},
    };
    for (const Entry& entry : kScenarios) {
        if (entry.name == name) {
            return entry.scenario;
        }
    }
    return std::nullopt;
}

// These scenarios cannot depend on what a request says, so ParseOutcomeRules refuses them as
// outcomes.
bool ActsOnAccept(Scenario scenario) {
    return scenario == Scenario::AcceptReset || scenario == Scenario::AcceptClose;
}

// HeaderOnly and NoHeader return early, without going through TRX_MakePacket. Scenarios not named
// in this function get an ordinary framed packet.
std::string BuildAnswerBytes(std::string_view request, uint16_t type, Scenario scenario,
                             uint64_t reference, std::string_view rejectCode, size_t textLength,
                             std::string_view rejectText) {
    if (scenario == Scenario::HeaderOnly) {
        // Length 6: the type and the tag, no Tran. TRX_MakePacket frames no
        // empty Tran, so the header is laid out here.
        return std::string{
            '\0', '\0', '\0', '\6', static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
            'G',  'A',  'T',  'E'};
    }
    std::string tran =
        BuildAnswerTran(request, scenario, reference, rejectCode, textLength, rejectText);
    if (scenario == Scenario::NoHeader) {
        return tran;
    }
    // The zero byte travels through the framing, which takes a C text, as a
    // stand-in put in place afterwards.
    constexpr char kZeroStandIn = '\x01';
    if (scenario == Scenario::ZeroByte) {
        // The zero will sit after a complete F50 and F51 but before F52, so a reader that stops at
        // it sees an approval without its reference.
        tran = "|F50=VS|F51=APROBADA|" + std::string(1, kZeroStandIn) + tran;
    } else if (scenario == Scenario::Oversize) {
        // The 5 is "F98=" plus the closing bar, so header and Tran together come to exactly
        // kOversizeAnswerBytes. The Tran built so far must be smaller than that, as the
        // subtraction is unsigned.
        const size_t fill = kOversizeAnswerBytes - kPacketHeaderSize - tran.size() - 5;
        tran += "F98=" + std::string(fill, 'X') + "|";
    }
    std::string packet(kPacketHeaderSize + tran.size() + 1, '\0');
    int length = TRX_MakePacket(type, "GATE", tran.c_str(),
                                reinterpret_cast<unsigned char*>(packet.data()), packet.size());
    // A negative result from the framing becomes an empty packet.
    packet.resize(length < 0 ? 0 : static_cast<size_t>(length));
    if (scenario == Scenario::Short) {
        // Five bytes end inside the ten-byte header, before any Tran.
        packet.resize(5);
    } else if (scenario == Scenario::ZeroByte) {
        // The search starts past the header, where a length or type byte may itself be 1 and must
        // stay as it is.
        packet[packet.find(kZeroStandIn, kPacketHeaderSize)] = '\0';
    }
    return packet;
}

// Gives the first occurrence: "G08" in "|G04=12|G08=7|" is "7". A missing field and an empty one
// both give "", so a caller that must tell them apart has to look for the key itself.
std::string FieldValue(std::string_view tran, std::string_view name) {
    std::string key(1, '|');
    key.append(name).append("=");
    // The bar in the key keeps a name from matching inside another field's value or at the tail of
    // a longer name.
    size_t at = tran.find(key);
    if (at == std::string_view::npos) {
        return "";
    }
    size_t start = at + key.size();
    size_t end = tran.find('|', start);
    return std::string(tran.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string BuildAnswerTran(std::string_view request, Scenario scenario, uint64_t reference,
                            std::string_view rejectCode, size_t textLength,
                            std::string_view rejectText) {
    std::vector<std::string> records = ResultRecords(FieldValue(request, "G06"));
    std::string status;
    std::string text;
    std::string detail;
    switch (scenario) {
        case Scenario::Partial:
            status = "VP";
            text = "APROBADA PARCIALMENTE";
            if (!records.empty()) {
                // Only the last item is answered; with a single item the detail is the same as in
                // a full approval.
                detail = records.back();
            }
            break;
        case Scenario::Reject:
            status = std::string(rejectCode);
            text = rejectText.empty() ? "RECHAZADA POR EL FINANCIADOR" : std::string(rejectText);
            break;
        case Scenario::Refuse:
            status = "ER";
            text = "ERROR EN LA VALIDACION";
            break;
        // Every scenario without its own case, the transport ones included, carries a full
        // approval with one record per item.
        default:
            status = "VS";
            text = "APROBADA";
            for (const std::string& record : records) {
                detail += record;
            }
            break;
    }

    // Pads up to textLength bytes and never cuts: "APROBADA" with 12 becomes "APROBADA....".
    if (text.size() < textLength) {
        text.append(textLength - text.size(), '.');
    }

    // A validation is answered as one, anything else as the other kind.
    std::string g99 = FieldValue(request, "G99");
    std::string messageType =
        g99 == kValidationTransaction.requestType ? kValidationTransaction.gatewayAnswerType
        : g99 == kOtherTransaction.requestType    ? kOtherTransaction.gatewayAnswerType
                                                  : "000031";

    std::string answer;
    if (scenario != Scenario::NoReference) {
        char number[32];
        // Zero-padded to at least ten digits: reference 42 gives GW0000000042.
        snprintf(number, sizeof number, "GW%010llu", static_cast<unsigned long long>(reference));
        Put(answer, "F52", number);
    }
    Put(answer, "F50", status);
    Put(answer, "F51", text);
    Put(answer, "F04", FieldValue(request, "G04"));
    Put(answer, "F08", FieldValue(request, "G08"));
    if (!detail.empty()) {
        Put(answer, "F06", detail);
    }
    Put(answer, "F99", messageType);
    return answer;
}

}  // namespace gateway

namespace gateway {

// One rule per line: "G08=7 reject 12" gives Field G08, Value 7, Outcome Reject and RejectCode 12.
// The first bad line discards the whole set and sets `error`; a text with no rules is valid and
// gives an empty list.
std::optional<std::vector<OutcomeRule>> ParseOutcomeRules(std::string_view text,
                                                          std::string& error) {
    std::vector<OutcomeRule> rules;
    size_t lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and comment lines are skipped, so the number in an error is the one
        // an editor shows.
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        std::vector<std::string> words;
        for (size_t at = start; at < line.size();) {
            size_t stop = line.find_first_of(" \t", at);
            words.push_back(line.substr(at, stop == std::string::npos ? stop : stop - at));
            // Trailing tabs are not trimmed above, so the search for the next word can run off the
            // line; that ends the list of words.
            at = stop == std::string::npos ? line.size() : line.find_first_not_of(" \t", stop);
            if (at == std::string::npos) {
                break;
            }
        }
        size_t equals = words[0].find('=');
        auto outcome = words.size() >= 2 ? ParseScenario(words[1]) : std::nullopt;
        // The first "=" splits the word, so a value may hold more of them or be empty, but a field
        // name is required.
        if (equals == std::string::npos || equals == 0 || !outcome || words.size() > 3 ||
            ActsOnAccept(*outcome)) {
            error = "line " + std::to_string(lineNumber) +
                    ": expected FIELD=VALUE SCENARIO [CODE], a scenario that reads the request";
            return std::nullopt;
        }
        OutcomeRule rule;
        rule.Field = words[0].substr(0, equals);
        rule.Value = words[0].substr(equals + 1);
        rule.Outcome = *outcome;
        if (words.size() == 3) {
            rule.RejectCode = words[2];
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Rules are tried in order and the first match wins, so specific ones belong before general ones.
// The pointer is into `rules` and lasts only while that vector is left unchanged.
const OutcomeRule* MatchOutcomeRule(const std::vector<OutcomeRule>& rules,
                                    std::string_view request) {
    for (const OutcomeRule& rule : rules) {
        // Presence is checked apart from the value, so a rule with an empty value matches a field
        // sent empty, not one left out.
        if (request.find("|" + rule.Field + "=") != std::string_view::npos &&
            FieldValue(request, rule.Field) == rule.Value) {
            return &rule;
        }
    }
    return nullptr;
}

std::string StrictProblem(std::string_view request) {
    // The client's own judge of a well-formed request, on the Tran as it
    // arrives: the first problem is named, its element without its block.
    const std::vector<SentProblem> problems = Quelmarin_JudgeSentTran(request);
    if (problems.empty()) {
        return "";
    }
    const SentProblem& first = problems.front();
    // Cuts at the first slash only: "a/b" is shown as "b", and an element without a slash is shown
    // whole.
    const size_t block = first.Element.find('/');
    return "CAMPO " + first.Field + " INVALIDO (" +
           (block == std::string::npos ? first.Element : first.Element.substr(block + 1)) + ")";
}

}  // namespace gateway
