// Helpers shared by the XML mapping tests: fixture paths, temporary
// directories, file bytes and compact outlines of elements.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "xml/node.h"

namespace xmltest {

inline std::string Fixture(const std::string& name) {
    return std::string(QUELMARIN_SOURCE_DIR) + "/tests/fixtures/requests/" + name;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/quelmarin-xml-XXXXXX";
        char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline xmlDoc* ParseMemory(const std::string& text) {
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), "memory.xml", nullptr,
                         XML_PARSE_NONET);
}

// "Name=text" for an element without element children, else
// "Name(child,child,...)"; text children of mixed content are not shown.
inline std::string Outline(xmlNode* element) {
    std::string children;
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            if (!children.empty()) {
                children += ',';
            }
            children += Outline(child);
        }
    }
    std::string name = reinterpret_cast<const char*>(element->name);
    if (!children.empty()) {
        return name + "(" + children + ")";
    }
    std::string text;
    XML_NodeText(element->doc, element, text);
    return name + "=" + text;
}

// The outlines of the element children of `parent` from the `from`-th on.
inline std::string OutlineFrom(xmlNode* parent, size_t from) {
    std::string result;
    size_t index = 0;
    for (xmlNode* child = parent != nullptr ? parent->children : nullptr; child != nullptr;
         child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (index++ >= from) {
            if (!result.empty()) {
                result += ',';
            }
            result += Outline(child);
        }
    }
    return result;
}

}  // namespace xmltest
