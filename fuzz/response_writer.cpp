// The response writer on arbitrary answer Trans. The first byte chooses the
// request document the answer is written into; the rest is the Tran. Every
// response file written must parse again as a MensajeADESFA document.
#include "xml/response_writer.h"

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "xml/request_reader.h"

namespace {

// The requests read once; each run writes into a copy of one of them.
const std::vector<std::unique_ptr<RequestState>>& Requests() {
    static const auto requests = [] {
        std::vector<std::unique_ptr<RequestState>> read;
        for (const char* name :
             {"two_items.xml", "one_item.xml", "no_message_header.xml",
              "no_prescription_header.xml", "absent_elements.xml", "latin1.xml", "compact.xml"}) {
            auto request = std::make_unique<RequestState>();
            if (Quelmarin_ReadFileInput(*request, fuzz::FixturePath(name).c_str()) != 0) {
                fuzz::Fail("a request fixture cannot be read");
            }
            read.push_back(std::move(request));
        }
        return read;
    }();
    return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string output = fuzz::Scratch().File("response.xml");
    if (size == 0) {
        return 0;
    }
    const RequestState& fixture = *Requests()[data[0] % Requests().size()];
    RequestState request;
    memcpy(request.Tran, fixture.Tran, sizeof request.Tran);
    request.ItemQuantities[0] = fixture.ItemQuantities[0];
    request.ItemQuantities[1] = fixture.ItemQuantities[1];
    request.CurrentDocument.reset(xmlCopyDoc(fixture.CurrentDocument.get(), 1));
    // The answer Tran as the exchange hands it over: text up to the first zero.
    std::string tran(reinterpret_cast<const char*>(data + 1), size - 1);
    tran.resize(strnlen(tran.c_str(), tran.size()));

    unlink(output.c_str());
    if (Quelmarin_WriteFileOutput(request, output.c_str(), tran.c_str()) != 0) {
        fuzz::Fail("an answer could not be written into a valid request document");
    }
    if (!fuzz::IsResponseDocument(output)) {
        fuzz::Fail("the response file does not parse as a MensajeADESFA document");
    }
    return 0;
}
