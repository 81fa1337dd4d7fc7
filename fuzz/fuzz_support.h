// What the fuzz targets share: a scratch directory for the files they make
// the code under test read and write, and quiet libxml2.
//
// The scratch directory lies on a memory file system when one is writable:
// the response writer fsyncs every file it saves, and a disk would cut the
// executions per second by orders of magnitude.
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline void IgnoreXmlError(void*, const char*, ...) {}
inline void IgnoreStructuredXmlError(void*, xmlErrorPtr) {}

class ScratchDir {
  public:
    ScratchDir() {
        xmlSetGenericErrorFunc(nullptr, IgnoreXmlError);
        xmlSetStructuredErrorFunc(nullptr, IgnoreStructuredXmlError);
        const char* tmpdir = getenv("TMPDIR");
        for (const char* base : {"/dev/shm", tmpdir, "/tmp"}) {
            if (base == nullptr || access(base, W_OK) != 0) {
                continue;
            }
            std::string pattern = std::string(base) + "/quelmarin-fuzz-XXXXXX";
            if (mkdtemp(pattern.data()) != nullptr) {
                path_ = pattern;
                return;
            }
        }
        perror("quelmarin fuzz: no scratch directory");
        abort();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// One per process, removed when the fuzzer exits normally.
inline const ScratchDir& Scratch() {
    static ScratchDir scratch;
    return scratch;
}

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr || (size > 0 && fwrite(data, 1, size, out) != size)) {
        perror(path.c_str());
        abort();
    }
    fclose(out);
}

// Stops the run the way libFuzzer reports a crash, with the reason.
[[noreturn]] inline void Fail(const char* what) {
    fprintf(stderr, "quelmarin fuzz: %s\n", what);
    abort();
}

// The same, with what it concerns (bytes other than printable ASCII as
// "\xNN").
[[noreturn]] inline void Fail(const char* what, const std::string& detail) {
    std::string shown;
    for (unsigned char c : detail) {
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    fprintf(stderr, "quelmarin fuzz: %s: %s\n", what, shown.c_str());
    abort();
}

// The request fixtures, read with the program's own reader.
inline std::string FixturePath(const char* name) {
    return std::string(QUELMARIN_SOURCE_DIR) + "/tests/fixtures/requests/" + name;
}

// True when the file at `path` parses with the root element MensajeADESFA.
inline bool IsResponseDocument(const std::string& path) {
    xmlDoc* document = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    if (document == nullptr) {
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(document);
    bool ok = root != nullptr &&
              xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("MensajeADESFA")) == 0;
    xmlFreeDoc(document);
    return ok;
}

}  // namespace fuzz
