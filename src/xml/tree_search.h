// Searching a request document for an element by name anywhere below a node,
// instead of by a fixed path. Every match overwrites the destination, so the
// last match in document order (depth first, a parent before its children)
// gives the value; without a match the destination is left as it was.
#pragma once

#include <libxml/tree.h>

#include <string>

// Walks `start` and its following element siblings, examining each one.
void Quelmarin_RecorrerRama(xmlNode* start, const char* name, std::string& dest);

// Examines one node: an element named `name` gives its text; any other is
// walked from its first element child. A node without children is reported
// on standard error ("documento vacio") and not gone into.
void Quelmarin_BuscarEnHojas(xmlNode* node, const char* name, std::string& dest);

// The block forms: only `name` elements inside `block` elements count.
void Quelmarin_RecorrerRama(xmlNode* start, const char* block, const char* name, std::string& dest);
void Quelmarin_BuscarEnHojas(xmlNode* node, const char* block, const char* name, std::string& dest);
