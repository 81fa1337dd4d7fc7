// How the gateway simulator answers a request Tran.
//
// The answer carries, in this order: F52 (a reference of the simulator's
// own), F50 and F51 (by scenario), F04 and F08 echoed from G04 and G08, F06
// (one 50-character result record per item of G06), and F99 derived from G99.
// Every field is closed by "|", as the client reads a value up to the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

enum class Scenario {
    Approve,      // "VS", every item approved
    Partial,      // "VP", only the last item approved
    Reject,       // a rejection code ("ND" unless another is chosen)
    Refuse,       // "ER": a forwarded record is refused and stays queued
    NoReference,  // an answer without F52
    Close,        // read the request, close without answering
    Silent,       // read the request, never answer
    Split,        // "VS" sent in two TCP segments
};

std::optional<Scenario> ParseScenario(std::string_view name);

// The answer Tran for `request`. `rejectCode` is the F50 of Scenario::Reject.
std::string BuildAnswerTran(std::string_view request, Scenario scenario, uint64_t reference,
                            std::string_view rejectCode = "ND");

// The value of field `name` in a Tran ("" when absent).
std::string FieldValue(std::string_view tran, std::string_view name);

}  // namespace gateway
