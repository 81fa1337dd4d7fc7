// Tree search. The walks step from element to element, whatever lies between
// them (whitespace, comments or nothing at all), so indented and compact
// documents are searched alike.
#include "xml/tree_search.h"

#include <cstdio>

#include "log/console.h"
#include "log/log.h"
#include "xml/node.h"

namespace {

// Looks at `node` itself first, so a caller moves on by passing node->next. Gives null once no
// element is left among the siblings.
xmlNode* ElementFrom(xmlNode* node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) {
        node = node->next;
    }
    return node;
}

bool IsNamed(const xmlNode* node, const char* name) {
    return xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

}  // namespace

void Quelmarin_RecorrerRama(xmlNode* start, const char* name, std::string& dest) {
    LOG_Write(LOG_DEBUG, "Quelmarin_RecorrerRama Entry");
    for (xmlNode* node = ElementFrom(start); node != nullptr; node = ElementFrom(node->next)) {
        Quelmarin_BuscarEnHojas(node, name, dest);
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_RecorrerRama Exit");
}

void Quelmarin_BuscarEnHojas(xmlNode* node, const char* name, std::string& dest) {
    LOG_Write(LOG_DEBUG, "Quelmarin_BuscarEnHojas Entry");
    // This test comes before the name check, so an empty element with the wanted name is reported
    // as well and `dest` keeps its earlier value.
    if (node == nullptr || node->children == nullptr) {
        LOG_ConsoleWrite(stderr, "documento vacio\n");
        return;
    }
    // A match ends the descent: an element of the same name nested inside it is not visited.
    if (IsNamed(node, name)) {
        std::string text;
        XML_NodeText(node->doc, node, text);
        dest = text;
        LOG_Write(LOG_DEBUG, "Quelmarin_Buscar Exit");
        return;
    }
    // The first child may be text, since the walk skips to the first element. The two functions
    // call each other once per level, so stack use grows with the depth of the document.
    Quelmarin_RecorrerRama(node->children, name, dest);
}

void Quelmarin_RecorrerRama(xmlNode* start, const char* block, const char* name,
                            std::string& dest) {
    LOG_Write(LOG_DEBUG, "Quelmarin_RecorrerRama Entry");
    for (xmlNode* node = ElementFrom(start); node != nullptr; node = ElementFrom(node->next)) {
        Quelmarin_BuscarEnHojas(node, block, name, dest);
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_RecorrerRama Exit");
}

void Quelmarin_BuscarEnHojas(xmlNode* node, const char* block, const char* name,
                             std::string& dest) {
    LOG_Write(LOG_DEBUG, "Quelmarin_BuscarEnHojas Entry");
    if (node == nullptr || node->children == nullptr) {
        LOG_ConsoleWrite(stderr, "documento vacio\n");
        return;
    }
    // Inside a block the plain form takes over and searches at any depth below it. The block
    // element itself is not compared with `name`, even when both names are equal.
    if (IsNamed(node, block)) {
        Quelmarin_RecorrerRama(node->children, name, dest);
        LOG_Write(LOG_DEBUG, "Quelmarin_Buscar Exit");
        return;
    }
    Quelmarin_RecorrerRama(node->children, block, name, dest);
}
