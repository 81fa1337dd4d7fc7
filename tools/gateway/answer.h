// How the gateway simulator answers a request Tran.
//
// The answer carries, in this order: F52 (a reference of the simulator's
// own), F50 and F51 (by scenario), F04 and F08 echoed from G04 and G08, F06
// (one 50-character result record per item of G06), and F99 derived from G99.
// Every field is closed by "|", as the client reads a value up to the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

enum class Scenario {
    Approve,      // "VS", every item approved
    Partial,      // "VP", only the last item approved
    Reject,       // a rejection code ("ND" unless another is chosen)
    Refuse,       // "ER": a forwarded record is refused and stays queued
    NoReference,  // an answer without F52
    Close,        // read the request, close without answering
    Silent,       // read the request, never answer
    Split,        // "VS" sent in two TCP segments, 100 ms apart
    SplitLate,    // "VS" sent in two TCP segments, 500 ms apart
    // Faults: a gateway that breaks the exchange somewhere on the way.
    AcceptReset,  // reset the connection right after accepting it
    AcceptClose,  // close the connection right after accepting it, request unread
    Short,        // the first 5 bytes of an approval, then close
    HeaderOnly,   // a 10-byte header announcing an empty Tran, then close
    Oversize,     // a 10 KB answer: an approval padded with a long last field
    ZeroByte,     // a zero byte in the Tran, before F52
    NoHeader,     // the approval's Tran alone, without the 10-byte header
    Trickle,      // an approval sent one byte every 100 ms
    ResetMidway,  // half an approval, then a reset
};

// True for the faults that deal with the connection before the request is read.
bool ActsOnAccept(Scenario scenario);

std::optional<Scenario> ParseScenario(std::string_view name);

// The answer Tran for `request`. `rejectCode` is the F50 of Scenario::Reject.
// A `textLength` longer than F51's text pads it with dots to that length, so
// that an answer outgrows one TCP segment.
// `rejectText`, when not empty, replaces the F51 of Scenario::Reject.
std::string BuildAnswerTran(std::string_view request, Scenario scenario, uint64_t reference,
                            std::string_view rejectCode = "ND", size_t textLength = 0,
                            std::string_view rejectText = {});

// The bytes sent back for `request`, received as a packet of `type`: the
// answer of BuildAnswerTran framed with the tag "GATE", or the damaged bytes
// of a fault scenario.
std::string BuildAnswerBytes(std::string_view request, uint16_t type, Scenario scenario,
                             uint64_t reference, std::string_view rejectCode = "ND",
                             size_t textLength = 0, std::string_view rejectText = {});

// Size of the Oversize answer, header included.
inline constexpr size_t kOversizeAnswerBytes = 10 * 1024;

// The value of field `name` in a Tran ("" when absent).
std::string FieldValue(std::string_view tran, std::string_view name);

// A per-request choice of outcome: a request whose field `Field` has exactly
// the value `Value` is answered by `Outcome` (with `RejectCode` for reject).
struct OutcomeRule {
    std::string Field;
    std::string Value;
    Scenario Outcome = Scenario::Approve;
    std::string RejectCode = "ND";
};

// Reads a scenario file: one rule a line, "FIELD=VALUE SCENARIO [CODE]";
// blank lines and lines starting with "#" are skipped. nullopt, with
// `error` naming the line, when a line cannot be read.
std::optional<std::vector<OutcomeRule>> ParseOutcomeRules(std::string_view text,
                                                          std::string& error);

// The first rule that matches the request Tran, or null.
const OutcomeRule* MatchOutcomeRule(const std::vector<OutcomeRule>& rules,
                                    std::string_view request);

// The strict judgement of a request Tran, by the client's own judge
// (xml/request_rules.h), so that what --check flags is what is rejected: ""
// when its fields are well formed, else the F51 text of the rejection,
// naming the first malformed field and its element ("CAMPO G02 INVALIDO
// (FechaReceta)", "CAMPO G06 INVALIDO (Item[2]/CodBarras)").
std::string StrictProblem(std::string_view request);

}  // namespace gateway
