// Element access on libxml2 documents, the one layer through which the
// request reader and the response writer touch a document.
//
// Only element nodes are ever matched by name (a text node is named "text");
// only a node's name, first child and next sibling are used. A null parent or
// start node does nothing. Texts come out as libxml2 gives them (UTF-8) and
// are carried whole into std::string. Texts going in may be UTF-8 or Latin-1
// (the system's own texts, a gateway answer in the Windows code page): they
// are made UTF-8 first, and are always stored as text, never parsed as markup.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// The text of an element (its children's text and entity references joined).
// False, with `dest` untouched, when the element has no children.
bool XML_NodeText(xmlDoc* document, const xmlNode* node, std::string& dest);

// `text` when it is valid UTF-8, else `text` read as Latin-1 and converted.
std::string XML_ToUtf8(std::string_view text);

// The first element child of `parent` named `name`, or null.
xmlNode* XML_FirstChild(xmlNode* parent, const char* name);

// The first element named `name` among `start` and its following siblings.
xmlNode* XML_FirstFrom(xmlNode* start, const char* name);

// The first element child of `parent` named `name` has text: copied into
// `dest`. No such child, or no text: `dest` left as it was.
void XML_GetChildText(xmlDoc* document, xmlNode* parent, const char* name, std::string& dest);

// Every element child named `name` that has text is copied in turn: the last
// one wins.
void XML_GetLastChildText(xmlDoc* document, xmlNode* parent, const char* name, std::string& dest);

// Appends element `name` holding `content` (one text node, empty for an empty
// content) as the last child of `parent`. Returns it, or null.
xmlNode* XML_AddTextChild(xmlDoc* document, xmlNode* parent, std::string_view content,
                          const char* name);

// Replaces the whole content of the first element child named `name`.
void XML_SetChildText(xmlDoc* document, xmlNode* parent, const char* name,
                      std::string_view content);

// XML_GetChildText on every element named `block` among `start` and its
// following siblings.
void XML_GetBlockChildText(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                           std::string& dest);

// XML_SetChildText on the first element named `block` from `start` on.
void XML_SetBlockChildText(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                           std::string_view content);

// XML_AddTextChild on the first element named `block` from `start` on.
xmlNode* XML_AddBlockChild(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                           std::string_view content);

// XML_AddTextChild on every element named `block` from `start` on.
void XML_AddEveryBlockChild(xmlDoc* document, xmlNode* start, const char* block, const char* name,
                            std::string_view content);

// The bytes of the document as XML_SaveDocument writes them. false, with a
// log line, when it cannot be serialised.
bool XML_SerializeDocument(xmlDoc* document, std::string& bytes);

// Saves the document at `path` indented, in ISO-8859-1, as xmlSaveFormatFileEnc
// would, but whole or not at all: the bytes go to a temporary name beside the
// target (not ending in ".xml") and are renamed over it once on disk. Returns
// 0, or -1 with a log line.
int XML_SaveDocument(xmlDoc* document, const char* path);
