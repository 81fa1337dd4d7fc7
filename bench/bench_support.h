// What the micro benchmarks share: the two-item request fixture, its request
// Tran as the reader builds it, and the simulator's approving answer to it.
#pragma once

#include <cstdlib>
#include <string>

#include "answer.h"
#include "xml/request_reader.h"
#include "xml/request_state.h"

namespace bench {

inline std::string TwoItemsPath() {
    return std::string(QUELMARIN_SOURCE_DIR) + "/tests/fixtures/requests/two_items.xml";
}

// The request Tran of the two-item fixture; aborts when the fixture cannot be
// read, as every figure would then be meaningless.
inline std::string TwoItemsTran() {
    RequestState request;
    if (Quelmarin_ReadFileInput(request, TwoItemsPath().c_str()) != 0) {
        abort();
    }
    return request.Tran;
}

// The "VS" answer the simulator gives to the two-item request, with the F00
// the exchange adds before writing it.
inline std::string ApprovedAnswerTran() {
    std::string answer =
        gateway::BuildAnswerTran(TwoItemsTran(), gateway::Scenario::Approve, 123456);
    return answer + "F00=00|";
}

}  // namespace bench
