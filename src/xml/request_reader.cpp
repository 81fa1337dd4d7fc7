// Request reading: one request file becomes the request Tran.
//
// The Tran is built in catalogue order: G99 G52 G12 G66 G13 G14 G15 G201 G01
// (message header), G02 G31 G16 G17 G09 G18 G10 G19 G20 G22 G23 G24 G25 G03
// G07 G08 G32 G11 G04 G27 (prescription header), G41 G05 G06 G45 G28 G31 G29
// G30 G54 (prescription body), and G21 always last. A block that is absent
// adds none of its fields; an absent element adds its field with the value the
// conversion gives for the empty text. G201 stands before G20 on purpose: the
// gateway's substring lookup of "G20" finds G201.
//
// G06 holds one 53-character record per item (the first two items only):
//   1-15 CodBarras, 16-18 CantidadSolicitada, 19-28 CodTroquel (zero-filled)
//   29-31 PorcentajeCobertura, integer part zero-filled
//   32-41 ImporteCobertura, 42-51 ImporteUnitario: the text without its last
//         ".", zero-filled ("0000000000" when it has no ".")
//   52 "S" for a Generico of G, J, M or R, else "N"
//   53 "S" for a TipoTratamiento of P, else "N"
// A value longer than its width is never cut: it moves the later positions.
// A control character inside a value (a line break, a tab) is sent as a blank.
//
// On success the parsed document stays in request.CurrentDocument for the
// response writer, and the requested quantities in request.ItemQuantities.
#include "xml/request_reader.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/console.h"
#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "xml/format.h"
#include "xml/node.h"
#include "xml/request_fields.h"

namespace {

// Room the G99 rewrite may add to a Tran: "|G99=000020|" at most.
constexpr size_t kTransactionTypeRoom = 16;

using ChildReader = void (*)(xmlDoc*, xmlNode*, const char*, std::string&);

// Builds the request Tran with the Tran's own operations, in a buffer that
// grows as needed, so that a request too long for a packet can still be
// measured and refused with its length.
class TranBuilder {
  public:
    TranBuilder() : buffer_(kRequestTranSize, '\0') {}

    void Put(const char* name, std::string value) {
        // The Tran has no escape: a "|" in a value would end it there and let
        // the rest of the text pass for fields of its own.
        if (value.find('|') != std::string::npos && separatorField_.empty()) {
            separatorField_ = name;
        }
        // A line break or another control character inside a value goes as
        // a blank: the same in the packet and in the queue record, whose
        // lines it would otherwise split.
        for (char& c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                c = ' ';
            }
        }
        reserve(1 + strlen(name) + 1 + value.size());
        TRX_TranPutfield(buffer_.data(), buffer_.size(), name, value.c_str());
        length_ = strlen(buffer_.data());
    }
    void Close() {
        reserve(1);
        TRX_TranPutSeparator(buffer_.data(), buffer_.size());
        length_ = strlen(buffer_.data());
    }
    const char* Text() const { return buffer_.data(); }
    size_t Length() const { return length_; }
    // The first field whose value held a separator ("" when none did).
    const std::string& SeparatorField() const { return separatorField_; }

  private:
    void reserve(size_t more) {
        // Room for the growth, the terminator and the G99 rewrite measured later.
        size_t needed = length_ + more + kTransactionTypeRoom;
        if (needed > buffer_.size()) {
            buffer_.resize(std::max(needed, buffer_.size() * 2), '\0');
        }
    }

    std::vector<char> buffer_;
    size_t length_ = 0;
    std::string separatorField_;
};

struct ItemRead {
    std::string record;
    std::string quantity;
    std::string percentage;  // the 3-character field of the record
};

std::string AmountField(const std::string& text) {
    size_t point = text.rfind('.');
    if (point == std::string::npos) {
        return "0000000000";
    }
    return FMT_ZeroFill(text.substr(0, point) + text.substr(point + 1), 10);
}

bool IsGeneric(const std::string& text) {
    return text == "G" || text == "J" || text == "M" || text == "R";
}

ItemRead ReadItem(xmlDoc* document, xmlNode* item, ChildReader read, char treatment) {
    ItemRead result;
    for (const ItemRecordPart& part : Quelmarin_ItemRecordLayout()) {
        std::string text;
        if (part.Rule != ItemPart::Treatment) {
            read(document, item, part.Element, text);
        }
        switch (part.Rule) {
            case ItemPart::ZeroFill:
                if (strcmp(part.Element, "CantidadSolicitada") == 0) {
                    result.quantity = text;
                }
                result.record += FMT_ZeroFill(text, part.Width);
                break;
            case ItemPart::Percent:
                result.percentage = FMT_ZeroFill(FMT_Before(text, '.'), part.Width);
                result.record += result.percentage;
                break;
            case ItemPart::Amount:
                result.record += AmountField(text);
                break;
            case ItemPart::Generic:
                result.record += IsGeneric(text) ? 'S' : 'N';
                break;
            case ItemPart::Treatment:
                result.record += treatment;
                break;
        }
    }
    return result;
}

// The quantity as a decimal integer the way atoi reads it (leading blanks and
// sign allowed, trailing text ignored, no digits counting 0), saturated
// instead of overflowing.
long long QuantityValue(const std::string& text) {
    return strtoll(text.c_str(), nullptr, 10);
}

long long AddSaturated(long long total, long long value) {
    long long sum;
    if (__builtin_add_overflow(total, value, &sum)) {
        return value > 0 ? LLONG_MAX : LLONG_MIN;
    }
    return sum;
}

// Reads the elements of a header block: its direct children and the
// children of its sub-blocks. An absent element reads as the empty value.
struct HeaderReader {
    xmlDoc* document;
    xmlNode* header;

    std::string Child(const char* name) const {
        std::string value;
        XML_GetChildText(document, header, name, value);
        return value;
    }
    std::string Sub(const char* block, const char* name) const {
        std::string value;
        XML_GetBlockChildText(document, header->children, block, name, value);
        return value;
    }
};

// The value of a header field by its rule.
std::string HeaderValue(const HeaderReader& read, const RequestField& field) {
    if (field.Rule == FieldRule::Constant) {
        return field.Constant;
    }
    const std::string text = *field.SubBlock == '\0' ? read.Child(field.Element)
                                                     : read.Sub(field.SubBlock, field.Element);
    switch (field.Rule) {
        case FieldRule::Date: {
            std::string rewritten = FMT_Substring(text, 6, 2) + "/" + FMT_Substring(text, 4, 2) +
                                    "/" + FMT_Substring(text, 0, 4);
            return rewritten.size() == 10 ? rewritten : std::string("00/00/0000");
        }
        case FieldRule::ZeroFill:
            return FMT_ZeroFill(text, field.Width);
        case FieldRule::FirstCharacter:
            return FMT_Left(text, 1);
        case FieldRule::PlanRest:
            return FMT_StripZeros(FMT_Substring(text, 1, 2));
        case FieldRule::FormNumber:
            return text.empty() ? std::string("00000000000000") : text;
        default:
            return text;
    }
}

// Adds the fields of one header block, in catalogue order.
void AddHeader(TranBuilder& tran, xmlDoc* document, xmlNode* header, const char* block) {
    HeaderReader read{document, header};
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (strcmp(field.Block, block) == 0) {
            tran.Put(field.Field, HeaderValue(read, field));
        }
    }
}

// Returns the sum of the requested quantities of the items read.
long long AddPrescriptionBody(TranBuilder& tran, RequestState& request, xmlDoc* document,
                              xmlNode* body, char treatment) {
    // Items are the first and second Item elements: a compact document
    // without whitespace between elements has its items found all the same.
    xmlNode* first = XML_FirstChild(body, "Item");
    xmlNode* second = first != nullptr ? XML_FirstFrom(first->next, "Item") : nullptr;

    for (xmlNode* item = first; item != nullptr; item = XML_FirstFrom(item->next, "Item")) {
        std::string code;
        XML_GetChildText(document, item, "CodTroquel", code);
        request.TroquelCodes.push_back(std::move(code));
    }

    long long total = 0;
    std::string records;
    std::string firstAuthorization;
    std::string firstPercentage;
    if (first != nullptr) {
        XML_GetChildText(document, first, "CodAutOri", firstAuthorization);
        ItemRead item = ReadItem(document, first, XML_GetChildText, treatment);
        request.ItemQuantities[0] = item.quantity;
        total = QuantityValue(item.quantity);
        firstPercentage = item.percentage;
        records = item.record;
    }
    tran.Put("G41", firstAuthorization);
    tran.Put("G05", firstPercentage);
    if (second != nullptr) {
        ItemRead item = ReadItem(document, second, XML_GetLastChildText, treatment);
        request.ItemQuantities[1] = item.quantity;
        total = AddSaturated(total, QuantityValue(item.quantity));
        records += item.record;
    }
    tran.Put("G06", records);

    // These six come from the last Item, from the second on, that has the
    // element; a single-item request sends them empty.
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (field.Rule != FieldRule::LaterItems) {
            continue;
        }
        std::string value;
        if (second != nullptr) {
            XML_GetBlockChildText(document, second, "Item", field.Element, value);
        }
        tran.Put(field.Field, value);
    }
    return total;
}

void ForgetRequest(RequestState& request) {
    memset(request.Tran, 0, sizeof request.Tran);
    request.CurrentDocument.reset();
    request.ItemQuantities[0].clear();
    request.ItemQuantities[1].clear();
    request.TroquelCodes.clear();
}

}  // namespace

namespace {

// No network, no external entities; libxml2's own diagnostics go to the log
// rather than the console.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

int readDocument(RequestState& request, const char* path, XmlDocPtr document);

}  // namespace

int Quelmarin_ReadFileInput(RequestState& request, const char* path) {
    LOG_Write(LOG_DEBUG, "Quelmarin_ReadFileInput Entry");
    return readDocument(
        request, path,
        XmlDocPtr(path != nullptr ? xmlReadFile(path, nullptr, kParseOptions) : nullptr));
}

int Quelmarin_ReadFileInput(RequestState& request, const char* path, std::string_view content) {
    if (content.size() > static_cast<size_t>(INT_MAX)) {
        return Quelmarin_ReadFileInput(request, path);
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_ReadFileInput Entry");
    return readDocument(request, path,
                        XmlDocPtr(xmlReadMemory(content.data(), static_cast<int>(content.size()),
                                                path, nullptr, kParseOptions)));
}

namespace {

int readDocument(RequestState& request, const char* path, XmlDocPtr document) {
    if (path == nullptr) {
        path = "";
    }
    if (document == nullptr) {
        const xmlError* error = xmlGetLastError();
        // The parser's messages end in a line feed, and an empty file gives
        // none at all: the log line always says why, on one line.
        std::string reason = error != nullptr && error->message != nullptr ? error->message : "";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
            reason.pop_back();
        }
        if (reason.empty()) {
            reason = "documento vacio o ilegible";
        }
        LOG_Write(LOG_ERROR, "Quelmarin_ReadFileInput no se pudo abrir [%s]: %s", path,
                  reason.c_str());
        request.CurrentDocument.reset();
        LOG_ConsoleWrite(stderr, "no se pudo abrir archivo XML\n");
        return -1;
    }

    ForgetRequest(request);
    xmlDoc* doc = document.get();
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        LOG_ConsoleWrite(stderr, "documento vacio\n");
        return -1;
    }
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("MensajeADESFA")) != 0) {
        LOG_ConsoleWrite(stderr, "documento de tipo erroneo la raiz no es MensajeADESFA");
        return -1;
    }

    RequestMapping mapped = Quelmarin_MapRequest(request, doc);
    if (!mapped.SeparatorField.empty()) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_ReadFileInput el campo [%s] de [%s] contiene el separador '|'",
                  mapped.SeparatorField.c_str(), path);
        LOG_ConsolePrintf(stderr, "caracter '|' no permitido en archivo XML (campo %s)\n",
                          mapped.SeparatorField.c_str());
        ForgetRequest(request);
        return -1;
    }
    if (mapped.SentLength > kMaxSentRequestTranLength) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_ReadFileInput transaccion de [%s] de %zu caracteres, el limite es "
                  "%zu",
                  path, mapped.SentLength, kMaxSentRequestTranLength);
        LOG_ConsolePrintf(
            stderr, "transaccion demasiado larga en archivo XML (%zu caracteres, limite %zu)\n",
            mapped.SentLength, kMaxSentRequestTranLength);
        ForgetRequest(request);
        return -1;
    }
    // Fits: the limit is well under the buffer's size.
    memcpy(request.Tran, mapped.Tran.c_str(), mapped.Tran.size() + 1);
    request.CurrentDocument = std::move(document);
    return 0;
}

}  // namespace

int Quelmarin_MoveTransactionTypeLast(char* tran, size_t size) {
    char G99[kTranResultAreaSize] = {};
    TRX_TranGetField(tran, "G99", G99, sizeof G99);
    const TransactionType& transaction = TRX_TransactionOfAction(G99);
    TRX_TranDelField(tran, "G99");
    if (TRX_TranPutfield(tran, size, "G99", transaction.requestType) != 0) {
        return -1;
    }
    TRX_TranPutSeparator(tran, size);
    // Never the first character.
    size_t length = strlen(tran);
    while (length > 1 && (tran[length - 1] == '\r' || tran[length - 1] == '\n')) {
        tran[--length] = '\0';
    }
    return transaction.packetType;
}

RequestMapping Quelmarin_MapRequest(RequestState& request, xmlDoc* doc) {
    xmlNode* root = xmlDocGetRootElement(doc);
    TranBuilder tran;
    if (xmlNode* header = XML_FirstChild(root, "EncabezadoMensaje")) {
        AddHeader(tran, doc, header, "EncabezadoMensaje");
    }
    char treatment = 'N';
    if (xmlNode* header = XML_FirstChild(root, "EncabezadoReceta")) {
        std::string kind;
        XML_GetChildText(doc, header, "TipoTratamiento", kind);
        treatment = kind == "P" ? 'S' : 'N';
        AddHeader(tran, doc, header, "EncabezadoReceta");
    }
    long long total = 0;
    if (xmlNode* body = XML_FirstChild(root, "DetalleReceta")) {
        total = AddPrescriptionBody(tran, request, doc, body, treatment);
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_ReadFileInput Exit");
    tran.Put("G21", std::to_string(total));
    tran.Close();

    RequestMapping mapped;
    mapped.Tran.assign(tran.Text(), tran.Length());
    mapped.SeparatorField = tran.SeparatorField();
    // Measured as the gateway gets it: G99 rewritten and moved last.
    std::vector<char> sent(tran.Text(), tran.Text() + tran.Length() + kTransactionTypeRoom);
    mapped.SentLength = Quelmarin_MoveTransactionTypeLast(sent.data(), sent.size()) == -1
                            ? tran.Length() + kTransactionTypeRoom
                            : strlen(sent.data());
    return mapped;
}
