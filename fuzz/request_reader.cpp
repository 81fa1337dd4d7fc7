// The request reader on arbitrary file bytes. A file it accepts must give a
// closed Tran that fits the buffer, and answering it must give a response file
// that parses again as a MensajeADESFA document.
#include "xml/request_reader.h"

#include <cstring>

#include "fuzz_support.h"
#include "trx/tran.h"
#include "xml/response_writer.h"

namespace {

const char kAnswer[] =
    "|F52=000000012345|F51=Aprobada|F50=VS|F00=00|F99=000021|F04=00000000012345|F08=0000054321|"
    "F06=00000077988310000000123040000000012345000000067890"
    "00000077988320000000124050000000023456000000078901|";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = fuzz::Scratch().File("request.xml");
    static const std::string output = fuzz::Scratch().File("response.xml");
    fuzz::WriteBytes(input, data, size);

    RequestState request;
    if (Quelmarin_ReadFileInput(request, input.c_str()) != 0) {
        if (request.CurrentDocument != nullptr) {
            fuzz::Fail("a refused request kept its document");
        }
        return 0;
    }
    size_t length = strnlen(request.Tran, sizeof request.Tran);
    if (length == sizeof request.Tran) {
        fuzz::Fail("the request Tran is not terminated within its buffer");
    }
    if (length > 0 && (request.Tran[0] != '|' || request.Tran[length - 1] != '|')) {
        fuzz::Fail("the request Tran is not closed by separators");
    }
    if (request.CurrentDocument == nullptr) {
        fuzz::Fail("an accepted request has no document");
    }
    unlink(output.c_str());
    if (Quelmarin_WriteFileOutput(request, output.c_str(), kAnswer) == 0 &&
        !fuzz::IsResponseDocument(output)) {
        fuzz::Fail("the response file does not parse as a MensajeADESFA document");
    }
    if (request.CurrentDocument != nullptr) {
        fuzz::Fail("the writer kept the document");
    }
    return 0;
}
