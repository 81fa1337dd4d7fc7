/*
 * Finds, reads, changes and saves elements of a libxml2 tree by name. Searches run along one
 * sibling list and do not descend; the block functions combine a search for a block with a read or
 * write of its children. Text going into the tree passes through XML_ToUtf8, since libxml2 holds
 * UTF-8 in memory, and saving turns the tree into ISO-8859-1 bytes before the file is written.
 * Reads leave the destination as it was when they find no text, so a caller can set a default
 * first.
 */
#include "xml/node.h"

#include <libxml/entities.h>

#include <cerrno>
#include <cstring>

#include "file/durable.h"
#include "file/error_text.h"
#include "log/log.h"

namespace {

// Sibling lists also hold text and comment nodes, such as the line breaks between elements, so the
// type is checked before the name.
bool isNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The pointer is valid only while text lives and is unchanged, so callers keep the string in a
// local variable across the libxml2 call.
const xmlChar* asXml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a
// well-formed one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8SequenceLength(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    // Bounds for the second byte, narrowed below for four lead bytes. E0 80 80 is refused because
    // after E0 the second byte must be at least A0; ED A0 80, a surrogate, because after ED it may
    // be at most 9F.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out: they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end on a sequence cut
    // short.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool isUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// XML 1.0 cannot carry the control characters other than tab, line feed and
// carriage return, nor U+FFFE and U+FFFF, even as character references: a
// document holding one no longer parses. They come only from damaged or
// hostile answers, and each becomes "?" so that the response file stays
// readable.
std::string replaceNonXmlChars(std::string utf8) {
    // Expects well-formed UTF-8, which both callers in XML_ToUtf8 provide. A zero byte becomes "?"
    // too, which matters because asXml hands over a C string that would end there.
    for (size_t i = 0; i < utf8.size();) {
        unsigned char byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            utf8[i] = '?';
        } else if (utf8.compare(i, 3, "\xef\xbf\xbe") == 0 ||
                   utf8.compare(i, 3, "\xef\xbf\xbf") == 0) {
            utf8.replace(i, 3, "?");
        }
        // Measured after the replacement: a three-byte U+FFFE is now a single "?", so the step is
        // 1 and the next character is not skipped.
        size_t length = utf8SequenceLength(utf8, i);
        i += length == 0 ? 1 : length;
    }
    return utf8;
}

}  // namespace

// The choice is made for the whole text: one malformed sequence makes every byte count as
// ISO-8859-1. The lone byte E9 becomes C3 A9, but a valid C3 A9 in the same text is then read as
// two characters and doubled.
std::string XML_ToUtf8(std::string_view text) {
    if (isUtf8(text)) {
        return replaceNonXmlChars(std::string(text));
    }
    std::string converted;
    converted.reserve(text.size() * 2);
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            converted.push_back(c);
        } else {
            converted.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            converted.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return replaceNonXmlChars(std::move(converted));
}

// An empty element has no children and counts as having no text: the result is false and dest
// keeps its value.
bool XML_NodeText(xmlDoc* document, const xmlNode* node, std::string& dest) {
    if (node == nullptr || node->children == nullptr) {
        return false;
    }
    XmlCharPtr text(xmlNodeListGetString(document, node->children, 1));
    if (text == nullptr) {
        return false;
    }
    dest.assign(reinterpret_cast<const char*>(text.get()));
    return true;
}

// The start node itself can match, so loops over repeated elements must go on from node->next or
// they would find the same node forever.
xmlNode* XML_FirstFrom(xmlNode* start, const char* name) {
    for (xmlNode* node = start; node != nullptr; node = node->next) {
        if (isNamed(node, name)) {
            return node;
        }
    }
    return nullptr;
}

xmlNode* XML_FirstChild(xmlNode* parent, const char* name) {
    return parent == nullptr ? nullptr : XML_FirstFrom(parent->children, name);
}

void XML_GetChildText(xmlDoc* document, xmlNode* parent, const char* name, std::string& dest) {
    XML_NodeText(document, XML_FirstChild(parent, name), dest);
}

// Each later element with text overwrites dest, while an empty one does not: for A, B and an empty
// third, dest ends as B.
void XML_GetLastChildText(xmlDoc* document, xmlNode* parent, const char* name, std::string& dest) {
    for (xmlNode* child = XML_FirstChild(parent, name); child != nullptr;
         child = XML_FirstFrom(child->next, name)) {
        XML_NodeText(document, child, dest);
    }
}

xmlNode* XML_AddTextChild(xmlDoc*, xmlNode* parent, std::string_view content, const char* name) {
    if (parent == nullptr) {
        return nullptr;
    }
    // xmlNewTextChild stores its content as text: "&" and "<" are escaped on save.
    std::string utf8 = XML_ToUtf8(content);
    // With no namespace given, libxml2 lets the new element inherit its parent's. The content is
    // copied, so utf8 may end with this function.
    return xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name), asXml(utf8));
}

// Changes only the first child of that name and never creates one; without it the call does
// nothing.
void XML_SetChildText(xmlDoc* document, xmlNode* parent, const char* name,
                      std::string_view content) {
    xmlNode* child = XML_FirstChild(parent, name);
    if (child == nullptr) {
        return;
    }
    // xmlNodeSetContent reads entity references in its argument; escaping
    // first keeps an "&" or "<" of the value as plain text.
    std::string utf8 = XML_ToUtf8(content);
    XmlCharPtr escaped(xmlEncodeSpecialChars(document, asXml(utf8)));
    if (escaped != nullptr) {
        xmlNodeSetContent(child, escaped.get());
    }
}

// Takes the first matching child in each block, and the last block that has text there wins.
void XML_GetBlockChildText(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                           std::string& dest) {
    for (xmlNode* node = XML_FirstFrom(start, block); node != nullptr;
         node = XML_FirstFrom(node->next, block)) {
        XML_GetChildText(document, node, name, dest);
    }
}

// Only the first block is touched, unlike XML_AddEveryBlockChild; without a block, the null parent
// makes this do nothing.
void XML_SetBlockChildText(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                           std::string_view content) {
    XML_SetChildText(document, XML_FirstFrom(start, block), name, content);
}

xmlNode* XML_AddBlockChild(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                           std::string_view content) {
    return XML_AddTextChild(document, XML_FirstFrom(start, block), content, name);
}

void XML_AddEveryBlockChild(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                            std::string_view content) {
    for (xmlNode* node = XML_FirstFrom(start, block); node != nullptr;
         node = XML_FirstFrom(node->next, block)) {
        XML_AddTextChild(document, node, content, name);
    }
}

bool XML_SerializeDocument(xmlDoc* document, std::string& bytes) {
    xmlChar* raw = nullptr;
    int size = 0;
    if (document != nullptr) {
        // Characters that ISO-8859-1 lacks are written as numeric character references, so they
        // survive the narrower encoding.
        xmlDocDumpFormatMemoryEnc(document, &raw, &size, "ISO-8859-1", 1);
    }
    // Takes ownership at once, so the buffer is released on the failure return as well; it is
    // still null when there was no document.
    XmlCharPtr owned(raw);
    if (owned == nullptr || size <= 0) {
        LOG_Write(LOG_ERROR, "XML_SaveDocument no se pudo serializar el documento");
        return false;
    }
    bytes.assign(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(size));
    return true;
}

int XML_SaveDocument(xmlDoc* document, const char* path) {
    std::string bytes;
    // A null path is passed on as a null document, so both end in the same logged failure.
    // Serializing comes first so that a failure here leaves the file at path untouched.
    if (!XML_SerializeDocument(path != nullptr ? document : nullptr, bytes)) {
        return -1;
    }
    if (FILE_WriteWhole(path, bytes) != 0) {
        LOG_Write(LOG_ERROR, "XML_SaveDocument no se pudo grabar [%s]: %s", path,
                  FILE_ErrorText(errno));
        return -1;
    }
    return 0;
}
