// Placeholder until the XML mapping lands; replaced by request_reader.cpp and
// response_writer.cpp.
#include "xml/request_reader.h"
#include "xml/response_writer.h"

int Quelmarin_ReadFileInput(RequestState&, const char*) { return -1; }
int Quelmarin_WriteFileOutput(RequestState& request, const char*, const char*) {
    request.CurrentDocument.reset();
    return -1;
}
