// The state of the one request being processed, from its reading to its
// response: the request Tran, the parsed request document (which becomes the
// response file) and the requested quantities of the two items. The driver
// owns one and hands it to the reader, the writer and the contingency code.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct XmlDocFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// A request Tran must fit in one packet: 4096 bytes less the 10-byte header.
inline constexpr size_t kRequestTranSize = 4096;

class ResponseOutlet;

struct RequestState {
    char Tran[kRequestTranSize] = {};
    XmlDocPtr CurrentDocument;
    std::string ItemQuantities[2];
    // The CodTroquel of every Item of DetalleReceta, in document order, one
    // entry per item (empty when the item has none): the troquel check
    // counts them, and a request of more than two items cannot be carried
    // whole by the packet or the response.
    std::vector<std::string> TroquelCodes;
    // The current request file's name, without directory; every response to
    // the request is written under this name in the output directory.
    std::string FileName;
    // Where the response goes once serialised (see xml/response_writer.h);
    // null: straight into the file.
    ResponseOutlet* Outlet = nullptr;
};
