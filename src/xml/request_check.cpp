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
#include "xml/request_rules.h"
#include "xml/request_state.h"

namespace {

// The two quiet options keep libxml2 from printing to stderr. The error is still recorded, and
// Quelmarin_CheckRequest reads it back with xmlGetLastError. NONET stops the parser from fetching
// external entities over the network.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::string Quoted(const std::string& value) {
    return "\"" + value + "\"";
}

// The point is dropped and the digits on both sides are joined with no scaling: "1234.5" becomes
// "12345" before it is filled to ten. A value with no point at all, such as "1234", comes out as
// ten zeros, which is what the finding has to show.
std::string AmountSent(const std::string& text) {
    size_t point = text.rfind('.');
    if (point == std::string::npos) {
        return "0000000000";
    }
    return FMT_ZeroFill(text.substr(0, point) + text.substr(point + 1), 10);
}

// Starts from an empty string, so an absent child and one without text both read as "".
std::string ElementText(xmlDoc* document, xmlNode* parent, const char* name) {
    std::string value;
    XML_GetChildText(document, parent, name, value);
    return value;
}

// The encoding named by the XML declaration, upper-cased; "" when none.
std::string DeclaredEncoding(std::string_view content) {
    // A byte order mark would hide the "<?xml" that must come first, and the file would look as if
    // it declared nothing.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        content.remove_prefix(3);
    }
    if (content.substr(0, 5) != "<?xml") {
        return "";
    }
    // The search stops at "?>" so that the word "encoding" further down in the document is not
    // taken for the declaration's. Without a "?>" the count is npos and the whole content is
    // searched.
    const std::string_view declaration = content.substr(0, content.find("?>"));
    size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) {
        return "";
    }
    // The value may stand in single or double quotes; the closing quote looked for below is the
    // same character that opened it.
    at = declaration.find_first_of("\"'", at);
    if (at == std::string_view::npos) {
        return "";
    }
    const size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string_view::npos) {
        return "";
    }
    std::string name(declaration.substr(at + 1, end - at - 1));
    for (char& c : name) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// The names are compared in upper case, so the argument must come from DeclaredEncoding, which
// turns "latin1" into "LATIN1". A name outside the list gives false, and no mismatch is then
// reported for it.
bool OneByteEncoding(const std::string& name) {
    for (const char* known : {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "LATIN1", "LATIN-1", "L1",
                              "ISO-8859-15", "LATIN-9", "WINDOWS-1252", "CP1252"}) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// Whether the bytes read as UTF-8 with at least one character beyond ASCII.
bool LooksLikeUtf8(std::string_view bytes) {
    bool multibyte = false;
    for (size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // The lead byte gives the length of the sequence. Continuation bytes (80 to BF), C0, C1
        // and F5 upwards cannot start one and give 0, which ends the scan as not UTF-8. The word
        // "año" written in Latin-1 fails here: F1 announces four bytes and there are not that many
        // left.
        size_t length = lead < 0x80                    ? 1
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
        if (length == 0 || at + length > bytes.size()) {
            return false;
        }
        for (size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(bytes[at + i]) & 0xC0) != 0x80) {
                return false;
            }
        }
        multibyte = multibyte || length > 1;
        at += length;
    }
    // Pure ASCII gives false on purpose of the test above: its bytes are the same in UTF-8 and in
    // the one-byte encodings, so there is no mismatch to speak of.
    return multibyte;
}

// The exact value of field `name` in a Tran ("" when absent).
std::string SentField(std::string_view tran, const char* name) {
    // The bar in front and the "=" behind pin the whole field name, so a longer name that ends or
    // begins with the same characters does not match.
    const std::string key = std::string("|") + name + "=";
    const size_t at = tran.find(key);
    if (at == std::string_view::npos) {
        return "";
    }
    const size_t start = at + key.size();
    const size_t end = tran.find('|', start);
    // The value runs up to the next bar, or to the end of the Tran when the field is the last one
    // and has no closing bar.
    return std::string(tran.substr(start, end == std::string_view::npos ? end : end - start));
}

const char kControlText[] =
    "holds a line break, a tab or another control character: each is sent as a blank";

// An element's path below the root: "EncabezadoReceta/Beneficiario/Apellido".
std::string PathOf(xmlNode* element) {
    // The path grows from the leaf upwards: "Apellido", then "Beneficiario/Apellido", and so on.
    // The root's parent is the document and not an element, so the loop ends before the root's
    // name is added, and the root itself gives "".
    std::string path;
    for (; element != nullptr && element->type == XML_ELEMENT_NODE && element->parent != nullptr &&
           element->parent->type == XML_ELEMENT_NODE;
         element = element->parent) {
        path = std::string(reinterpret_cast<const char*>(element->name)) +
               (path.empty() ? "" : "/" + path);
    }
    return path;
}

// The first element whose text goes beyond ASCII, "" when none does.
std::string FirstNonAscii(xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE && node->content != nullptr) {
            for (const xmlChar* at = node->content; *at != 0; ++at) {
                if (*at >= 0x80) {
                    return PathOf(node->parent);
                }
            }
        }
        // Children are searched before the next sibling, so the hit returned is the first in
        // document order.
        if (std::string inside = FirstNonAscii(node->children); !inside.empty()) {
            return inside;
        }
    }
    return "";
}

// Collects the findings of one document together with the Tran mapped from it. Both are borrowed
// and must outlive the object. Run moves the findings out, so a Judge is good for a single run.
// asSent comes last because it compares against what the earlier steps have already put in
// findings_; run sooner, it would name the same trouble twice.
class Judge {
  public:
    Judge(xmlDoc* document, std::string_view sentTran) : document_(document), sentTran_(sentTran) {}

    std::vector<RequestFinding> Run() {
        xmlNode* root = xmlDocGetRootElement(document_);
        for (const RequestField& field : Quelmarin_RequestFields()) {
            // Fields without a block have no element to look at, and those of DetalleReceta are
            // judged per Item in items().
            if (*field.Block == '\0' || strcmp(field.Block, "DetalleReceta") == 0) {
                continue;
            }
            xmlNode* block = XML_FirstChild(root, field.Block);
            if (block == nullptr) {
                // A missing block is reported only through a required field. One whose fields are
                // all optional is passed in silence.
                if (field.Required) {
                    missingBlock(field.Block);
                }
                continue;
            }
            headerField(block, field);
        }
        // When the root has no DetalleReceta this hands null to items(), which reports it there.
        items(XML_FirstChild(root, "DetalleReceta"));
        latin1(root);
        asSent();
        return std::move(findings_);
    }

  private:
    void add(FindingCode code, const std::string& field, const std::string& element,
             const std::string& text) {
        findings_.push_back({code, field, element, text});
    }

    void missingBlock(const char* block) {
        // insert tells whether the name is new, so a block with several required fields gives one
        // finding. Its Element is the bare block name, which lets asSent treat everything below
        // that block as already named.
        if (reportedBlocks_.insert(block).second) {
            add(FindingCode::Required, "", block,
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
        // G99/G12, G07/G08 and G32/G11 read the same element: judged once.
        if (!judgedPaths_.insert(path).second) {
            return;
        }
        std::string value;
        if (*field.SubBlock == '\0') {
            XML_GetChildText(document_, block, field.Element, value);
        } else {
            // With a sub-block, all the sub-blocks of that name are read and the last one that has
            // the element with text wins. A direct child is read from its first occurrence
            // instead.
            XML_GetBlockChildText(document_, block->children, field.SubBlock, field.Element, value);
        }
        if (value.empty()) {
            if (field.Required) {
                add(FindingCode::Required, field.Field, path, "required element missing or empty");
            }
            return;
        }
        if (Quelmarin_HasControlCharacter(value)) {
            add(FindingCode::ControlCharacter, field.Field, path, kControlText);
            // A control character ends the judging of this element, so its form is not reported on
            // top of it.
            return;
        }
        std::optional<ValueProblem> problem = Quelmarin_JudgeWrittenValue(field.Value, value);
        if (!problem) {
            return;
        }
        std::string text = problem->Text;
        if (field.Value.Form == ValueForm::Short) {
            // Says itself what is sent.
        } else if (field.Rule == FieldRule::ZeroFill && problem->Code == FindingCode::TooLong) {
            // Only the too-long case of a zero-filled field is worded here; its other problems go
            // on to the comparison with the Tran below.
            text += ": sent whole, not cut";
        } else if (field.Rule == FieldRule::Date) {
            // The value is cut as yyyymmdd and put together as dd/mm/yyyy: "19991231" gives "31",
            // "12" and "1999", so "31/12/1999". Pieces that do not add up to ten characters are
            // shown as "00/00/0000".
            std::string sent = FMT_Substring(value, 6, 2) + "/" + FMT_Substring(value, 4, 2) + "/" +
                               FMT_Substring(value, 0, 4);
            text += ": sent as " + Quoted(sent.size() == 10 ? sent : "00/00/0000");
        } else if (std::string sent = SentField(sentTran_, field.Field); sent != value) {
            // What is quoted here is taken from the Tran itself and not worked out again, so it
            // cannot drift from what the reader mapped.
            text += ": sent as " + Quoted(sent);
        } else {
            text += " (sent as written)";
        }
        add(problem->Code, field.Field, path, text);
    }

    // Judges the first two Items, which the reader takes by different rules, then names the values
    // of the first Item that are lost. A null body and a body without any Item are told apart: the
    // first is a missing block, the second an empty G06.
    void items(xmlNode* body) {
        xmlNode* first = XML_FirstChild(body, "Item");
        if (first == nullptr) {
            if (body == nullptr) {
                missingBlock("DetalleReceta");
            } else {
                add(FindingCode::Required, "G06", "DetalleReceta/Item",
                    "no Item: G06 is sent empty");
            }
            return;
        }
        // XML_FirstFrom also tests the node it starts from, so the search has to begin after the
        // first Item or it would find that one again.
        xmlNode* second = XML_FirstFrom(first->next, "Item");
        item(first, 1, XML_GetChildText);
        if (second != nullptr) {
            // A repeated element counts differently in the two Items: the first Item is read at
            // its first occurrence, the second at its last one with text. With two CodTroquel in
            // each, the first Item is judged on the former and the second on the latter.
            item(second, 2, XML_GetLastChildText);
        }
        // The walked fields come from the second Item on: the first Item's
        // never travel.
        for (const RequestField& field : Quelmarin_RequestFields()) {
            if (field.Rule != FieldRule::LaterItems) {
                continue;
            }
            // An empty value in the first Item loses nothing, so it is not reported.
            std::string own = ElementText(document_, first, field.Element);
            if (own.empty()) {
                continue;
            }
            add(FindingCode::ItemsRule, field.Field,
                std::string("DetalleReceta/Item[1]/") + field.Element,
                Quoted(own) + " is not sent: " + field.Field +
                    (second == nullptr ? " goes out empty with a single Item"
                                       : " carries the second Item's value"));
        }
    }

    using Reader = void (*)(xmlDoc*, xmlNode*, const char*, std::string&);

    // Judges one Item against the parts of the item record. `read` decides which of several equal
    // elements counts, and `index` serves only to write the path.
    void item(xmlNode* node, int index, Reader read) {
        const std::string where = "DetalleReceta/Item[" + std::to_string(index) + "]/";
        for (const ItemRecordPart& part : Quelmarin_ItemRecordLayout()) {
            if (part.Rule == ItemPart::Treatment) {
                // This part's element lives under EncabezadoReceta, not in the Item, so looking
                // for it here would report it missing.
                continue;
            }
            std::string value;
            read(document_, node, part.Element, value);
            const std::string path = where + part.Element;
            if (value.empty()) {
                if (part.Required) {
                    add(FindingCode::Required, "G06", path, "required element missing or empty");
                }
                continue;
            }
            if (Quelmarin_HasControlCharacter(value)) {
                add(FindingCode::ControlCharacter, "G06", path, kControlText);
                continue;
            }
            std::optional<ValueProblem> problem = Quelmarin_JudgeWrittenValue(part.Value, value);
            if (!problem) {
                continue;
            }
            std::string text = problem->Text;
            if (problem->Code == FindingCode::TooLong) {
                // The item record is read by position, so a part that is too wide pushes along
                // whatever follows it. This is tested before the part's own rule because the width
                // matters whatever the rule is.
                text += ": sent whole, it moves every later position of the item record";
            } else if (part.Rule == ItemPart::Amount) {
                // The figure is shown both as sent and with its point, so a misplaced one is easy
                // to see: "12" without a point is reported as ten zeros.
                const std::string sent = AmountSent(value);
                text += ": sent as " + Quoted(sent) + " (" + FMT_AmountWithPoint(sent) + ")";
            } else if (part.Rule == ItemPart::Percent) {
                // Only the part before the point is filled, so decimals are lost: of "40.50" just
                // "40" is kept.
                text += ": sent as " + Quoted(FMT_ZeroFill(FMT_Before(value, '.'), part.Width));
            } else if (part.Rule == ItemPart::Generic) {
                text += ": sent as \"N\"";
            } else {
                text += ": sent as " + Quoted(FMT_ZeroFill(value, part.Width));
            }
            add(problem->Code, "G06", path, text);
        }
    }

    // Characters a Latin-1 response file can hold only as character
    // references, and that the Windows code page of a gateway does not have.
    void latin1(xmlNode* node) {
        for (; node != nullptr; node = node->next) {
            if (node->type == XML_TEXT_NODE && node->content != nullptr) {
                const unsigned char* text = node->content;
                // C2 and C3 lead the code points U+0080 to U+00FF and continuation bytes stay
                // below C0, so a single comparison per byte is enough. "ñ" (C3 B1) passes, while
                // "€" (E2 82 AC) is reported.
                for (size_t at = 0; text[at] != 0; ++at) {
                    // UTF-8 lead bytes of code points above U+00FF.
                    if (text[at] >= 0xC4) {
                        add(FindingCode::NotLatin1, "", PathOf(node->parent),
                            "holds characters outside Latin-1, which the response file keeps "
                            "only as character references");
                        // One finding per text node, however many such characters it holds.
                        break;
                    }
                }
            }
            latin1(node->children);
        }
    }

    // The request as the gateway gets it, judged by the same forms: whatever
    // the look at the written values did not name already (a value whose
    // element is flagged, or inside a block flagged missing, is named once).
    void asSent() {
        for (const SentProblem& problem : Quelmarin_JudgeSentTran(sentTran_)) {
            const bool named =
                std::any_of(findings_.begin(), findings_.end(), [&](const RequestFinding& finding) {
                    // Only an error counts as having named the problem. A mere note on the same
                    // element must not hide that the gateway refuses the value.
                    if (finding.severity() != Severity::Error) {
                        return false;
                    }
                    // A broken item record is matched by its cause and not by its element: a part
                    // of G06 already reported as too long explains it.
                    if (problem.Code == FindingCode::BadItemRecord) {
                        return finding.Field == "G06" && finding.Code == FindingCode::TooLong;
                    }
                    // Adding the "/" keeps the match on whole path steps: a finding on
                    // "EncabezadoReceta" covers "EncabezadoReceta/Beneficiario/Apellido" but not
                    // an element whose name merely begins the same way. Findings without an
                    // element cannot cover anything.
                    return !finding.Element.empty() &&
                           (problem.Element == finding.Element ||
                            problem.Element.rfind(finding.Element + "/", 0) == 0);
                });
            if (!named) {
                add(problem.Code, problem.Field, problem.Element,
                    problem.Text + " as sent: the gateway refuses it");
            }
        }
    }

    xmlDoc* document_;
    std::string_view sentTran_;
    std::vector<RequestFinding> findings_;
    std::set<std::string> reportedBlocks_;
    std::set<std::string> judgedPaths_;
};

// Text anywhere inside the element, blanks aside.
bool HasContent(xmlNode* node) {
    // xmlNodeGetContent builds a new string from the text of the whole subtree, which the caller
    // has to free; XmlCharPtr does so on both ways out.
    XmlCharPtr content(xmlNodeGetContent(node));
    if (content == nullptr) {
        return false;
    }
    std::string_view text(reinterpret_cast<const char*>(content.get()));
    return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// Tells a container from a leaf for Quelmarin_ElementsLeftOut. Text and comments do not make an
// element a container.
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
    // The loop variable is unsigned so that bytes from 80 up do not turn negative and fall under
    // the control character test. They are copied as they are, so UTF-8 text stays UTF-8 in the
    // JSON.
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

// These are the fixed words of the JSON output, apart from the sentences of OutcomeText, which are
// for people. The switch has no default, so a compiler can warn when an outcome is added and left
// out here.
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

// Puts the encoding mismatch ahead of the Judge's findings, since it can spoil the text of the
// whole document. `content` must be the bytes `document` was parsed from, and `sentTran` the Tran
// mapped from it.
std::vector<RequestFinding> Quelmarin_JudgeRequest(xmlDoc* document, std::string_view content,
                                                   std::string_view sentTran) {
    std::vector<RequestFinding> findings;
    const std::string declared = DeclaredEncoding(content);
    // The declaration makes the parser read one character per byte. A "ñ" stored as C3 B1 then
    // arrives as the two letters "Ã±", both valid in Latin-1, so parsing succeeds and nothing else
    // would point at the cause.
    if (OneByteEncoding(declared) &&
        (content.substr(0, 3) == "\xEF\xBB\xBF" || LooksLikeUtf8(content))) {
        findings.push_back(
            {FindingCode::EncodingMismatch, "", FirstNonAscii(xmlDocGetRootElement(document)),
             "the XML declaration says " + declared +
                 " but the bytes are UTF-8: every letter beyond ASCII (the first in this "
                 "element) is read as two others and sent so; declare encoding=\"UTF-8\" or "
                 "write the file in " +
                 declared});
    }
    std::vector<RequestFinding> judged = Judge(document, sentTran).Run();
    findings.insert(findings.end(), judged.begin(), judged.end());
    return findings;
}

// Builds the set of paths that travel from the field table and the item layout, then walks the
// document and lists the elements that have content but are not in the set. Since both tables feed
// it, a field added there is accounted for here without a change.
std::vector<std::string> Quelmarin_ElementsLeftOut(xmlDoc* document) {
    std::set<std::string> sent;
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (field.Rule != FieldRule::LaterItems && *field.Element != '\0') {
            sent.insert(Quelmarin_FieldPath(field));
        }
    }
    // These are kept apart, by bare element name, because they travel from the second Item on and
    // not from the first.
    std::set<std::string> walked;
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (field.Rule == FieldRule::LaterItems) {
            walked.insert(field.Element);
        }
    }
    for (const ItemRecordPart& part : Quelmarin_ItemRecordLayout()) {
        // The treatment part belongs to the item record but is read from the prescription header,
        // so its path is formed there.
        sent.insert(part.Rule == ItemPart::Treatment
                        ? std::string("EncabezadoReceta/") + part.Element
                        : std::string("DetalleReceta/Item/") + part.Element);
    }

    std::vector<std::string> left;
    // A vector with a linear search keeps the paths in document order and free of repeats; a set
    // would sort them.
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
        // An unknown block stops at the first test and does not enter blocksSeen. A known block
        // that appears again is listed as a whole, because the lookups by name stop at the first
        // one.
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
                    // An Item past the carried ones is listed once as a whole, as in
                    // "DetalleReceta/Item[3]", instead of part by part.
                    leave(itemPath);
                    continue;
                }
                for (xmlNode* part = child->children; part != nullptr; part = part->next) {
                    if (part->type != XML_ELEMENT_NODE || !HasContent(part)) {
                        continue;
                    }
                    // The lookup uses the path without the index, as the set holds it, while the
                    // report uses the one with it. An element of the walked fields travels from
                    // Item 2 but is listed for Item 1.
                    const bool travels = sent.count(childPath + "/" + Name(part)) != 0 ||
                                         (itemIndex > 1 && walked.count(Name(part)) != 0);
                    if (!travels) {
                        leave(itemPath + "/" + Name(part));
                    }
                }
                continue;
            }
            // An element without child elements is looked up by its own path; a container is
            // judged by its children in the loop below.
            if (!HasElementChildren(child)) {
                if (sent.count(childPath) == 0) {
                    leave(childPath);
                }
                continue;
            }
            // The walk ends at this level. Text nested any deeper counts as content of this leaf,
            // so it is listed under the leaf's path.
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

// Goes through the stages the client applies: parse, root name, mapping, refusals, troquel check,
// packet. The result is nowhere set to Sent; it starts so and the stages only take it away. A file
// passed over returns early with findings alone, its Tran and Packet left empty.
RequestCheck Quelmarin_CheckRequest(std::string_view content, const std::string& tag,
                                    int32_t maxTroqueles, TroquelJudge judge) {
    RequestCheck check;
    // The last error outlives the document that raised it. Content too big for the parser is not
    // parsed at all, and without this reset it would be reported with the error of some earlier
    // document.
    xmlResetLastError();
    // xmlReadMemory takes its size as an int, so the length is tested before the cast.
    XmlDocPtr document(content.size() > static_cast<size_t>(INT32_MAX)
                           ? nullptr
                           : xmlReadMemory(content.data(), static_cast<int>(content.size()),
                                           "request.xml", nullptr, kParseOptions));
    if (document == nullptr) {
        check.Result = RequestCheck::Outcome::PassedOver;
        const xmlError* error = xmlGetLastError();
        std::string message = error != nullptr && error->message != nullptr ? error->message : "";
        // libxml2 ends its messages with a line break, which would split the finding's text in
        // two.
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        const int line = error != nullptr ? error->line : 0;
        const int code = error != nullptr ? error->code : 0;
        std::string text;
        FindingCode finding = FindingCode::NotXml;
        // Emptiness is tested before the parser's code, so an empty file is called empty and not
        // badly formed.
        if (content.empty()) {
            finding = FindingCode::EmptyFile;
            text = "empty file: the client passes it over until it changes";
        } else if (code == XML_ERR_INVALID_CHAR || code == XML_ERR_INVALID_ENCODING ||
                   code == XML_ERR_UNSUPPORTED_ENCODING || code == XML_ERR_UNKNOWN_ENCODING) {
            // Wrong bytes get a code of their own because the remedy is the encoding or its
            // declaration, not the markup. When the parser raised several errors, the last one
            // decides.
            finding = FindingCode::WrongEncoding;
            text =
                "characters outside the document's encoding (UTF-8 unless the XML "
                "declaration names another, such as ISO-8859-1), line " +
                std::to_string(line) + ": " + message + "; the client passes the file over";
        } else {
            text = "not well-formed XML, line " + std::to_string(line) + ": " + message +
                   "; the client passes the file over";
        }
        check.Findings.push_back({finding, "", "", text});
        return check;
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    // The comparison is exact, upper and lower case included. A null root is tested first because
    // its name is read next.
    if (root == nullptr ||
        xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("MensajeADESFA")) != 0) {
        check.Result = RequestCheck::Outcome::PassedOver;
        check.Findings.push_back(
            {FindingCode::WrongRoot, "", root != nullptr ? Name(root) : "",
             "the root element is not MensajeADESFA: the client passes the file over"});
        return check;
    }

    RequestState request;
    // The findings are judged against this mapping, before the transaction type is moved.
    // `request` is filled by the same call and supplies the troquel codes further down.
    RequestMapping mapped = Quelmarin_MapRequest(request, document.get());
    check.Findings = Quelmarin_JudgeRequest(document.get(), content, mapped.Tran);
    check.NotSent = Quelmarin_ElementsLeftOut(document.get());

    std::vector<char> tran(mapped.Tran.begin(), mapped.Tran.end());
    // The type is moved inside the buffer itself, which therefore gets 32 zero bytes of spare room
    // that also end the string. Copying it back as a C string leaves the padding out.
    tran.resize(tran.size() + 32, '\0');
    check.PacketType = Quelmarin_MoveTransactionTypeLast(tran.data(), tran.size());
    check.Tran = tran.data();

    // The separator and the length are tested independently, so a request that breaks both rules
    // gets both findings.
    if (!mapped.SeparatorField.empty()) {
        check.Result = RequestCheck::Outcome::Refused;
        check.Findings.push_back({FindingCode::Separator, mapped.SeparatorField, "",
                                  "the value holds \"|\", the field separator: the client "
                                  "refuses the file"});
    }
    if (mapped.SentLength > kMaxSentRequestTranLength) {
        check.Result = RequestCheck::Outcome::Refused;
        check.Findings.push_back({FindingCode::TooLongToFrame, "", "",
                                  "too long to frame: " + std::to_string(mapped.SentLength) +
                                      " characters as sent, the limit is " +
                                      std::to_string(kMaxSentRequestTranLength) +
                                      "; the client refuses the file"});
    }
    // A refused request does not reach the troquel check. With a null judge the step is skipped
    // and the result stands.
    if (check.Result == RequestCheck::Outcome::Sent && judge != nullptr) {
        const size_t items = request.TroquelCodes.size();
        switch (judge(request.TroquelCodes, maxTroqueles)) {
            case TroquelVerdict::Passed:
                break;
            case TroquelVerdict::TooMany:
                check.Result = RequestCheck::Outcome::ErrorReply;
                // The same verdict has two causes. More codes than a request can carry is blamed
                // on the number of Items; otherwise the limit passed in was the lower one, as with
                // two codes and a maxTroqueles of 1.
                check.Findings.push_back(
                    {items > kItemsCarried ? FindingCode::TooManyItems
                                           : FindingCode::TooManyTroqueles,
                     "G06", "DetalleReceta/Item",
                     items > kItemsCarried
                         ? std::to_string(items) +
                               " Items: a request carries at most two; the client answers with "
                               "its error response (ND, too many troquel codes)"
                         : "more troquel codes than -c allows (" + std::to_string(maxTroqueles) +
                               "): the client answers with its error response (ND)"});
                break;
            case TroquelVerdict::BadFormat:
                check.Result = RequestCheck::Outcome::ErrorReply;
                check.Findings.push_back({FindingCode::BadTroquel, "G06",
                                          "DetalleReceta/Item/CodTroquel",
                                          "a troquel code too long to check: the client answers "
                                          "with its error response (ND, bad troquel format)"});
                break;
        }
    }

    // A packet is built only for a request that would go out and has a usable type. In the other
    // cases Packet stays empty, and both reports below test for that.
    if (check.Result == RequestCheck::Outcome::Sent && check.PacketType != -1) {
        // As the exchange sends it to the primary gateway: G00 names it.
        std::vector<char> marked(tran.begin(), tran.end());
        // strlen drops the earlier padding and 16 fresh zero bytes make room for G00 and the
        // closing separator. The work is done on a copy, so check.Tran is shown without them.
        marked.resize(strlen(marked.data()) + 16, '\0');
        TRX_TranPutfield(marked.data(), marked.size(), "G00", "0");
        TRX_TranPutSeparator(marked.data(), marked.size());
        // At most four characters of the tag are used. The fifth byte stays zero and ends the
        // string, and a shorter tag is filled up with zeros.
        char tagField[5] = {};
        memcpy(tagField, tag.data(), std::min<size_t>(tag.size(), 4));
        unsigned char area[kPacketAreaSize] = {};
        int length = TRX_MakePacket(static_cast<uint16_t>(check.PacketType), tagField,
                                    marked.data(), area, sizeof area);
        // The length is passed on explicitly because the header is binary and may hold zero bytes,
        // which would cut a C string short. Without a positive length no packet is reported.
        if (length > 0) {
            check.Packet.assign(reinterpret_cast<const char*>(area), static_cast<size_t>(length));
        }
    }
    return check;
}

// Joins the findings as "code field element: text", parted by "; ". An empty field or element is
// left out together with its blank.
std::string Quelmarin_FindingsLine(const std::vector<RequestFinding>& findings) {
    std::string line;
    for (const RequestFinding& finding : findings) {
        if (!line.empty()) {
            line += "; ";
        }
        std::string who = Quelmarin_FindingCodeName(finding.Code);
        if (!finding.Field.empty()) {
            who += " " + finding.Field;
        }
        if (!finding.Element.empty()) {
            who += " " + finding.Element;
        }
        line += who + ": " + finding.Text;
    }
    return line;
}

// With notesCount any finding at all fails the check; without it, only an error does. No findings
// means not failed.
bool Quelmarin_CheckFailed(const RequestCheck& check, bool notesCount) {
    return std::any_of(check.Findings.begin(), check.Findings.end(),
                       [&](const RequestFinding& finding) {
                           return notesCount || finding.severity() == Severity::Error;
                       });
}

std::string Quelmarin_CheckText(const std::string& file, const RequestCheck& check) {
    const size_t errors = static_cast<size_t>(
        std::count_if(check.Findings.begin(), check.Findings.end(),
                      [](const RequestFinding& f) { return f.severity() == Severity::Error; }));
    const size_t notes = check.Findings.size() - errors;
    std::string text = file + ": " + OutcomeText(check.Result) + ", " +
                       std::to_string(check.Findings.size()) +
                       (check.Findings.size() == 1 ? " finding" : " findings");
    if (!check.Findings.empty()) {
        text += " (" + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
                std::to_string(notes) + (notes == 1 ? " note)" : " notes)");
    }
    text += "\n";
    // A file that was passed over has no Tran, so the line is left out.
    if (!check.Tran.empty()) {
        text += "  Tran: " + check.Tran + "\n";
    }
    if (!check.Packet.empty()) {
        char header[64];
        const auto* bytes = reinterpret_cast<const unsigned char*>(check.Packet.data());
        // The ten bytes take 31 characters with their gaps, well inside the buffer. The header is
        // printed in hex since it is not text; what follows it is appended as it is. Both this and
        // the substr below rely on a packet that is not empty holding at least its full header.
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
            // The last path is recognised by its address, which works because the loop variable is
            // a reference; a copy would leave a comma at the end.
            text += " " + path + (&path == &check.NotSent.back() ? "" : ",");
        }
        text += "\n";
    }
    for (const RequestFinding& finding : check.Findings) {
        // Reuses the line format for a single finding, so the text report and the log word it
        // alike.
        text += std::string("  ") + (finding.severity() == Severity::Error ? "Error: " : "Note: ") +
                Quelmarin_FindingsLine({finding}) + "\n";
    }
    return text;
}

std::string Quelmarin_CheckJson(const std::string& file, const RequestCheck& check) {
    // packet_type is 0 whenever no packet was built, even if the mapping did yield a type.
    std::string json =
        "{\"file\":" + JsonString(file) + ",\"outcome\":" + JsonString(OutcomeName(check.Result)) +
        ",\"tran\":" + JsonString(check.Tran) +
        ",\"packet_type\":" + std::to_string(check.Packet.empty() ? 0 : check.PacketType) +
        ",\"packet_hex\":\"";
    // The bytes are read as unsigned: a negative char would widen to "ffffff.." and the three-byte
    // buffer would keep the wrong digits.
    for (unsigned char c : check.Packet) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", c);
        json += hex;
    }
    json += "\",\"not_sent\":[";
    for (size_t i = 0; i < check.NotSent.size(); ++i) {
        json += (i == 0 ? "" : ",") + JsonString(check.NotSent[i]);
    }
    const auto errors =
        std::count_if(check.Findings.begin(), check.Findings.end(),
                      [](const RequestFinding& f) { return f.severity() == Severity::Error; });
    // The size is cast to a signed type because count_if returns a signed count and the notes are
    // the difference of the two.
    json += "],\"errors\":" + std::to_string(errors) +
            ",\"notes\":" + std::to_string(static_cast<long>(check.Findings.size()) - errors) +
            ",\"findings\":[";
    for (size_t i = 0; i < check.Findings.size(); ++i) {
        const RequestFinding& finding = check.Findings[i];
        json += std::string(i == 0 ? "" : ",") +
                "{\"code\":" + JsonString(Quelmarin_FindingCodeName(finding.Code)) +
                ",\"severity\":" +
                JsonString(finding.severity() == Severity::Error ? "error" : "note") +
                ",\"field\":" + JsonString(finding.Field) +
                ",\"element\":" + JsonString(finding.Element) +
                ",\"text\":" + JsonString(finding.Text) + "}";
    }
    return json + "]}";
}

// Writes to the log and returns nothing, so the findings cannot hold the request back. `tran` has
// to be the one mapped from `document`, since values are compared with it.
void Quelmarin_LogRequestFindings(xmlDoc* document, std::string_view content, std::string_view tran,
                                  const std::string& path) {
    if (document == nullptr) {
        return;
    }
    std::vector<RequestFinding> errors = Quelmarin_JudgeRequest(document, content, tran);
    std::vector<RequestFinding> notes;
    // Splits the list in one pass: a note is copied to its own list before the predicate lets it
    // be erased, and the errors stay behind in their order.
    std::erase_if(errors, [&](const RequestFinding& finding) {
        if (finding.severity() == Severity::Error) {
            return false;
        }
        notes.push_back(finding);
        return true;
    });
    if (!errors.empty()) {
        // Errors and notes go out as two separate lines at different levels, so a log kept at
        // warnings still shows the errors. An empty list writes no line.
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process archivo [%s] con observaciones (se envia igual; quelmarin "
                  "--check las detalla): %s",
                  path.c_str(), Quelmarin_FindingsLine(errors).c_str());
    }
    if (!notes.empty()) {
        LOG_Write(LOG_INFO, "Quelmarin_Process archivo [%s] con notas: %s", path.c_str(),
                  Quelmarin_FindingsLine(notes).c_str());
    }
}
