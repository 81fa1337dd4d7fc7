// The request check: judges a request document against the reader's field
// table (xml/request_fields.h) and maps it with the reader itself, so that
// what it shows is what the client sends. Nothing here writes a file or
// touches the network; the log is written only by the reader's own lines.
#include "xml/request_check.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "xml/format.h"
#include "xml/node.h"
#include "xml/request_fields.h"
#include "xml/request_reader.h"
#include "xml/request_state.h"

namespace {

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::string Quoted(const std::string& value) {
    return "\"" + value + "\"";
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Digits, a point, exactly two digits: what the amount rule assumes.
bool TwoDecimals(const std::string& text) {
    size_t point = text.find('.');
    return point != std::string::npos && point > 0 && text.size() - point == 3 &&
           AllDigits(text.substr(0, point)) && AllDigits(text.substr(point + 1));
}

std::string AmountSent(const std::string& text) {
    size_t point = text.rfind('.');
    if (point == std::string::npos) {
        return "0000000000";
    }
    return FMT_ZeroFill(text.substr(0, point) + text.substr(point + 1), 10);
}

std::string ElementText(xmlDoc* document, xmlNode* parent, const char* name) {
    std::string value;
    XML_GetChildText(document, parent, name, value);
    return value;
}

class Judge {
  public:
    explicit Judge(xmlDoc* document) : document_(document) {}

    std::vector<RequestFinding> Run() {
        xmlNode* root = xmlDocGetRootElement(document_);
        for (const RequestField& field : Quelmarin_RequestFields()) {
            if (*field.Block == '\0' || strcmp(field.Block, "DetalleReceta") == 0) {
                continue;
            }
            xmlNode* block = XML_FirstChild(root, field.Block);
            if (block == nullptr) {
                if (field.Required) {
                    missingBlock(field.Block);
                }
                continue;
            }
            headerField(block, field);
        }
        items(XML_FirstChild(root, "DetalleReceta"));
        latin1(root);
        return std::move(findings_);
    }

  private:
    void add(const std::string& field, const std::string& element, const std::string& text) {
        findings_.push_back({field, element, text});
    }

    void missingBlock(const char* block) {
        if (reportedBlocks_.insert(block).second) {
            add("", block,
                std::string(block) +
                    " is missing: none of its fields is sent, required ones "
                    "included");
        }
    }

    void headerField(xmlNode* block, const RequestField& field) {
        if (field.Rule == FieldRule::Constant) {
            return;
        }
        const std::string path = Quelmarin_FieldPath(field);
        // G07/G08 and G32/G11 read the same element: judged once.
        if (!judgedPaths_.insert(path).second) {
            return;
        }
        std::string value;
        if (*field.SubBlock == '\0') {
            XML_GetChildText(document_, block, field.Element, value);
        } else {
            XML_GetBlockChildText(document_, block->children, field.SubBlock, field.Element, value);
        }
        if (value.empty()) {
            if (field.Required) {
                add(field.Field, path, "required element missing or empty");
            }
            return;
        }
        switch (field.Rule) {
            case FieldRule::Date:
                if (value.size() != 8 || !AllDigits(value)) {
                    std::string sent = FMT_Substring(value, 6, 2) + "/" +
                                       FMT_Substring(value, 4, 2) + "/" +
                                       FMT_Substring(value, 0, 4);
                    add(field.Field, path,
                        Quoted(value) + " is not a date YYYYMMDD: sent as " +
                            Quoted(sent.size() == 10 ? sent : "00/00/0000"));
                }
                break;
            case FieldRule::ZeroFill:
                if (value.size() > field.Width) {
                    add(field.Field, path,
                        Quoted(value) + " is longer than its " + std::to_string(field.Width) +
                            " places: sent whole, not cut");
                }
                break;
            case FieldRule::FirstCharacter:
            case FieldRule::PlanRest:
                if (value.size() > 3) {
                    add(field.Field, path,
                        Quoted(value) +
                            " has more than 3 characters: those after the third are "
                            "not sent");
                }
                break;
            default:
                break;
        }
    }

    void items(xmlNode* body) {
        xmlNode* first = XML_FirstChild(body, "Item");
        if (first == nullptr) {
            if (body == nullptr) {
                missingBlock("DetalleReceta");
            } else {
                add("G06", "DetalleReceta/Item", "no Item: G06 is sent empty");
            }
            return;
        }
        xmlNode* second = XML_FirstFrom(first->next, "Item");
        item(first, 1, XML_GetChildText);
        if (second != nullptr) {
            item(second, 2, XML_GetLastChildText);
        }
        // The walked fields come from the second Item on: the first Item's
        // never travel.
        for (const RequestField& field : Quelmarin_RequestFields()) {
            if (field.Rule != FieldRule::LaterItems) {
                continue;
            }
            std::string own = ElementText(document_, first, field.Element);
            if (own.empty()) {
                continue;
            }
            add(field.Field, std::string("DetalleReceta/Item[1]/") + field.Element,
                Quoted(own) + " is not sent: " + field.Field +
                    (second == nullptr ? " goes out empty with a single Item"
                                       : " carries the second Item's value"));
        }
    }

    using Reader = void (*)(xmlDoc*, xmlNode*, const char*, std::string&);

    void item(xmlNode* node, int index, Reader read) {
        const std::string where = "DetalleReceta/Item[" + std::to_string(index) + "]/";
        for (const ItemRecordPart& part : Quelmarin_ItemRecordLayout()) {
            if (part.Rule == ItemPart::Treatment || part.Rule == ItemPart::Generic) {
                continue;
            }
            std::string value;
            read(document_, node, part.Element, value);
            const std::string path = where + part.Element;
            if (value.empty()) {
                if (part.Required) {
                    add("G06", path, "required element missing or empty");
                }
                continue;
            }
            const std::string width = std::to_string(part.Width);
            switch (part.Rule) {
                case ItemPart::ZeroFill:
                    if (value.size() > part.Width) {
                        add("G06", path,
                            Quoted(value) + " is longer than its " + width +
                                " places: sent whole, it moves every later position of the "
                                "item record");
                    }
                    if (strcmp(part.Element, "CantidadSolicitada") == 0 && !AllDigits(value)) {
                        add("G21", path,
                            Quoted(value) +
                                " is not a whole number: G21 counts only its "
                                "leading digits");
                    }
                    break;
                case ItemPart::Percent: {
                    std::string whole = FMT_Before(value, '.');
                    if (whole.size() > part.Width) {
                        add("G06", path,
                            Quoted(value) + " has more than " + width +
                                " digits before the point: sent whole, it moves every later "
                                "position of the item record");
                    }
                    break;
                }
                case ItemPart::Amount: {
                    std::string sent = AmountSent(value);
                    if (!TwoDecimals(value)) {
                        add("G06", path,
                            Quoted(value) +
                                " is not an amount with exactly two decimals: sent as " +
                                Quoted(sent) + " (" + FMT_AmountWithPoint(sent) + ")");
                    }
                    if (sent.size() > part.Width) {
                        add("G06", path,
                            Quoted(value) + " is longer than its " + width +
                                " digits: sent whole, it moves every later position of the "
                                "item record");
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }

    // Characters a Latin-1 response file can hold only as character
    // references, and that the Windows code page of a gateway does not have.
    void latin1(xmlNode* node) {
        for (; node != nullptr; node = node->next) {
            if (node->type == XML_TEXT_NODE && node->content != nullptr) {
                const unsigned char* text = node->content;
                for (size_t at = 0; text[at] != 0; ++at) {
                    // UTF-8 lead bytes of code points above U+00FF.
                    if (text[at] >= 0xC4) {
                        add("", PathOf(node->parent),
                            "holds characters outside Latin-1, which the response file keeps "
                            "only as character references");
                        break;
                    }
                }
            }
            latin1(node->children);
        }
    }

    static std::string PathOf(xmlNode* element) {
        std::string path;
        for (; element != nullptr && element->type == XML_ELEMENT_NODE &&
               element->parent != nullptr && element->parent->type == XML_ELEMENT_NODE;
             element = element->parent) {
            path = std::string(reinterpret_cast<const char*>(element->name)) +
                   (path.empty() ? "" : "/" + path);
        }
        return path;
    }

    xmlDoc* document_;
    std::vector<RequestFinding> findings_;
    std::set<std::string> reportedBlocks_;
    std::set<std::string> judgedPaths_;
};

// Text anywhere inside the element, blanks aside.
bool HasContent(xmlNode* node) {
    XmlCharPtr content(xmlNodeGetContent(node));
    if (content == nullptr) {
        return false;
    }
    std::string_view text(reinterpret_cast<const char*>(content.get()));
    return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

bool HasElementChildren(xmlNode* node) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            return true;
        }
    }
    return false;
}

std::string Name(xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

const char* OutcomeName(RequestCheck::Outcome outcome) {
    switch (outcome) {
        case RequestCheck::Outcome::Sent:
            return "sent";
        case RequestCheck::Outcome::ErrorReply:
            return "error-response";
        case RequestCheck::Outcome::PassedOver:
            return "passed-over";
        case RequestCheck::Outcome::Refused:
            return "refused";
    }
    return "";
}

const char* OutcomeText(RequestCheck::Outcome outcome) {
    switch (outcome) {
        case RequestCheck::Outcome::Sent:
            return "sent to the gateway";
        case RequestCheck::Outcome::ErrorReply:
            return "answered by the client's error response, the gateway not asked";
        case RequestCheck::Outcome::PassedOver:
            return "passed over: left in the input directory and logged, never answered";
        case RequestCheck::Outcome::Refused:
            return "refused: left in the input directory and logged, never answered";
    }
    return "";
}

}  // namespace

std::vector<RequestFinding> Quelmarin_JudgeRequest(xmlDoc* document) {
    return Judge(document).Run();
}

std::vector<std::string> Quelmarin_ElementsLeftOut(xmlDoc* document) {
    std::set<std::string> sent;
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (field.Rule != FieldRule::LaterItems && *field.Element != '\0') {
            sent.insert(Quelmarin_FieldPath(field));
        }
    }
    std::set<std::string> walked;
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (field.Rule == FieldRule::LaterItems) {
            walked.insert(field.Element);
        }
    }
    for (const ItemRecordPart& part : Quelmarin_ItemRecordLayout()) {
        sent.insert(part.Rule == ItemPart::Treatment
                        ? std::string("EncabezadoReceta/") + part.Element
                        : std::string("DetalleReceta/Item/") + part.Element);
    }

    std::vector<std::string> left;
    auto leave = [&](const std::string& path) {
        if (std::find(left.begin(), left.end(), path) == left.end()) {
            left.push_back(path);
        }
    };
    xmlNode* root = xmlDocGetRootElement(document);
    std::set<std::string> blocksSeen;
    for (xmlNode* block = root != nullptr ? root->children : nullptr; block != nullptr;
         block = block->next) {
        if (block->type != XML_ELEMENT_NODE) {
            continue;
        }
        const std::string name = Name(block);
        const bool known =
            name == "EncabezadoMensaje" || name == "EncabezadoReceta" || name == "DetalleReceta";
        if (!known || !blocksSeen.insert(name).second) {
            if (HasContent(block)) {
                leave(name + (known ? " (a second one)" : ""));
            }
            continue;
        }
        int itemIndex = 0;
        for (xmlNode* child = block->children; child != nullptr; child = child->next) {
            if (child->type != XML_ELEMENT_NODE || !HasContent(child)) {
                continue;
            }
            const std::string childPath = name + "/" + Name(child);
            if (name == "DetalleReceta" && Name(child) == "Item") {
                ++itemIndex;
                const std::string itemPath = childPath + "[" + std::to_string(itemIndex) + "]";
                if (itemIndex > static_cast<int>(kItemsCarried)) {
                    leave(itemPath);
                    continue;
                }
                for (xmlNode* part = child->children; part != nullptr; part = part->next) {
                    if (part->type != XML_ELEMENT_NODE || !HasContent(part)) {
                        continue;
                    }
                    const bool travels = sent.count(childPath + "/" + Name(part)) != 0 ||
                                         (itemIndex > 1 && walked.count(Name(part)) != 0);
                    if (!travels) {
                        leave(itemPath + "/" + Name(part));
                    }
                }
                continue;
            }
            if (!HasElementChildren(child)) {
                if (sent.count(childPath) == 0) {
                    leave(childPath);
                }
                continue;
            }
            for (xmlNode* leaf = child->children; leaf != nullptr; leaf = leaf->next) {
                if (leaf->type == XML_ELEMENT_NODE && HasContent(leaf) &&
                    sent.count(childPath + "/" + Name(leaf)) == 0) {
                    leave(childPath + "/" + Name(leaf));
                }
            }
        }
    }
    return left;
}

RequestCheck Quelmarin_CheckRequest(std::string_view content, const std::string& tag,
                                    int32_t maxTroqueles, TroquelJudge judge) {
    RequestCheck check;
    xmlResetLastError();
    XmlDocPtr document(content.size() > static_cast<size_t>(INT32_MAX)
                           ? nullptr
                           : xmlReadMemory(content.data(), static_cast<int>(content.size()),
                                           "request.xml", nullptr, kParseOptions));
    if (document == nullptr) {
        check.Result = RequestCheck::Outcome::PassedOver;
        const xmlError* error = xmlGetLastError();
        std::string message = error != nullptr && error->message != nullptr ? error->message : "";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        const int line = error != nullptr ? error->line : 0;
        const int code = error != nullptr ? error->code : 0;
        std::string text;
        if (content.empty()) {
            text = "empty file: the client passes it over until it changes";
        } else if (code == XML_ERR_INVALID_CHAR || code == XML_ERR_INVALID_ENCODING ||
                   code == XML_ERR_UNSUPPORTED_ENCODING || code == XML_ERR_UNKNOWN_ENCODING) {
            text =
                "characters outside the document's encoding (UTF-8 unless the XML "
                "declaration names another, such as ISO-8859-1), line " +
                std::to_string(line) + ": " + message + "; the client passes the file over";
        } else {
            text = "not well-formed XML, line " + std::to_string(line) + ": " + message +
                   "; the client passes the file over";
        }
        check.Findings.push_back({"", "", text});
        return check;
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    if (root == nullptr ||
        xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("MensajeADESFA")) != 0) {
        check.Result = RequestCheck::Outcome::PassedOver;
        check.Findings.push_back(
            {"", root != nullptr ? Name(root) : "",
             "the root element is not MensajeADESFA: the client passes the file over"});
        return check;
    }

    RequestState request;
    RequestMapping mapped = Quelmarin_MapRequest(request, document.get());
    check.Findings = Quelmarin_JudgeRequest(document.get());
    check.NotSent = Quelmarin_ElementsLeftOut(document.get());

    std::vector<char> tran(mapped.Tran.begin(), mapped.Tran.end());
    tran.resize(tran.size() + 32, '\0');
    check.PacketType = Quelmarin_MoveTransactionTypeLast(tran.data(), tran.size());
    check.Tran = tran.data();

    if (!mapped.SeparatorField.empty()) {
        check.Result = RequestCheck::Outcome::Refused;
        check.Findings.push_back({mapped.SeparatorField, "",
                                  "the value holds \"|\", the field separator: the client "
                                  "refuses the file"});
    }
    if (mapped.SentLength > kMaxSentRequestTranLength) {
        check.Result = RequestCheck::Outcome::Refused;
        check.Findings.push_back({"", "",
                                  "too long to frame: " + std::to_string(mapped.SentLength) +
                                      " characters as sent, the limit is " +
                                      std::to_string(kMaxSentRequestTranLength) +
                                      "; the client refuses the file"});
    }
    if (check.Result == RequestCheck::Outcome::Sent && judge != nullptr) {
        const size_t items = request.TroquelCodes.size();
        switch (judge(request.TroquelCodes, maxTroqueles)) {
            case TroquelVerdict::Passed:
                break;
            case TroquelVerdict::TooMany:
                check.Result = RequestCheck::Outcome::ErrorReply;
                check.Findings.push_back(
                    {"G06", "DetalleReceta/Item",
                     items > kItemsCarried
                         ? std::to_string(items) +
                               " Items: a request carries at most two; the client answers with "
                               "its error response (ND, too many troquel codes)"
                         : "more troquel codes than -c allows (" + std::to_string(maxTroqueles) +
                               "): the client answers with its error response (ND)"});
                break;
            case TroquelVerdict::BadFormat:
                check.Result = RequestCheck::Outcome::ErrorReply;
                check.Findings.push_back({"G06", "DetalleReceta/Item/CodTroquel",
                                          "a troquel code too long to check: the client answers "
                                          "with its error response (ND, bad troquel format)"});
                break;
        }
    }

    if (check.Result == RequestCheck::Outcome::Sent && check.PacketType != -1) {
        // As the exchange sends it to the primary gateway: G00 names it.
        std::vector<char> marked(tran.begin(), tran.end());
        marked.resize(strlen(marked.data()) + 16, '\0');
        TRX_TranPutfield(marked.data(), marked.size(), "G00", "0");
        TRX_TranPutSeparator(marked.data(), marked.size());
        char tagField[5] = {};
        memcpy(tagField, tag.data(), std::min<size_t>(tag.size(), 4));
        unsigned char area[kPacketAreaSize] = {};
        int length = TRX_MakePacket(static_cast<uint16_t>(check.PacketType), tagField,
                                    marked.data(), area, sizeof area);
        if (length > 0) {
            check.Packet.assign(reinterpret_cast<const char*>(area), static_cast<size_t>(length));
        }
    }
    return check;
}

std::string Quelmarin_FindingsLine(const std::vector<RequestFinding>& findings) {
    std::string line;
    for (const RequestFinding& finding : findings) {
        if (!line.empty()) {
            line += "; ";
        }
        std::string who = finding.Field;
        if (!finding.Element.empty()) {
            who += (who.empty() ? "" : " ") + finding.Element;
        }
        line += who.empty() ? finding.Text : who + ": " + finding.Text;
    }
    return line;
}

std::string Quelmarin_CheckText(const std::string& file, const RequestCheck& check) {
    std::string text = file + ": " + OutcomeText(check.Result) + ", " +
                       std::to_string(check.Findings.size()) +
                       (check.Findings.size() == 1 ? " finding\n" : " findings\n");
    if (!check.Tran.empty()) {
        text += "  Tran: " + check.Tran + "\n";
    }
    if (!check.Packet.empty()) {
        char header[64];
        const auto* bytes = reinterpret_cast<const unsigned char*>(check.Packet.data());
        snprintf(header, sizeof header, "%02X %02X %02X %02X  %02X %02X  %02X %02X %02X %02X",
                 bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                 bytes[8], bytes[9]);
        text += "  Packet: type " + std::to_string(check.PacketType) + ", " +
                std::to_string(check.Packet.size()) + " bytes: header " + header + ", then " +
                check.Packet.substr(kPacketHeaderSize) + "\n";
    }
    if (!check.NotSent.empty()) {
        text += "  Not sent:";
        for (const std::string& path : check.NotSent) {
            text += " " + path + (&path == &check.NotSent.back() ? "" : ",");
        }
        text += "\n";
    }
    for (const RequestFinding& finding : check.Findings) {
        text += "  Finding: " + Quelmarin_FindingsLine({finding}) + "\n";
    }
    return text;
}

std::string Quelmarin_CheckJson(const std::string& file, const RequestCheck& check) {
    std::string json =
        "{\"file\":" + JsonString(file) + ",\"outcome\":" + JsonString(OutcomeName(check.Result)) +
        ",\"tran\":" + JsonString(check.Tran) +
        ",\"packet_type\":" + std::to_string(check.Packet.empty() ? 0 : check.PacketType) +
        ",\"packet_hex\":\"";
    for (unsigned char c : check.Packet) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", c);
        json += hex;
    }
    json += "\",\"not_sent\":[";
    for (size_t i = 0; i < check.NotSent.size(); ++i) {
        json += (i == 0 ? "" : ",") + JsonString(check.NotSent[i]);
    }
    json += "],\"findings\":[";
    for (size_t i = 0; i < check.Findings.size(); ++i) {
        const RequestFinding& finding = check.Findings[i];
        json += std::string(i == 0 ? "" : ",") + "{\"field\":" + JsonString(finding.Field) +
                ",\"element\":" + JsonString(finding.Element) +
                ",\"text\":" + JsonString(finding.Text) + "}";
    }
    return json + "]}";
}

void Quelmarin_LogRequestFindings(xmlDoc* document, const std::string& path) {
    if (document == nullptr) {
        return;
    }
    std::vector<RequestFinding> findings = Quelmarin_JudgeRequest(document);
    if (findings.empty()) {
        return;
    }
    LOG_Write(LOG_WARNING,
              "Quelmarin_Process archivo [%s] con observaciones (se envia igual; quelmarin "
              "--check las detalla): %s",
              path.c_str(), Quelmarin_FindingsLine(findings).c_str());
}
