// Helpers shared by the contingency tests: a temporary working directory, a
// log captured into a file, and small file utilities.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "file/file.h"
#include "log/log.h"
#include "scratch_dir.h"
#include "xml/request_state.h"

namespace contingency_test {

// Owns one fresh directory for a test and removes the whole tree on destruction. Objects that keep
// files open in it, such as LogCapture, are declared after it so that they are destroyed first.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/quelmarin-contingency-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            // A fatal ASSERT cannot be used in a constructor, so the failure is only recorded: the
            // test goes on with an empty path_.
            ADD_FAILURE() << "mkdtemp failed";
        } else {
            path_ = made;
        }
    }
    // A copy would remove the same directory a second time, while the other object may still be
    // using it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The overload taking an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file; exists() tells the two apart.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces earlier content. The stream closes on return, so a following read sees the whole
// content.
inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// True for a directory as well as for a file.
inline bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The lines of a text file the client wrote, without their line ends.
inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
#ifdef _WIN32
        // Binary reading leaves the '\r' of a Windows line end in place, so it is dropped here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
#endif
        lines.push_back(line);
    }
    return lines;
}

// The log opened into a file of the test's directory for the test's lifetime.
class LogCapture {
  public:
    // path_ is initialised before the body runs, as the log target is built from it.
    explicit LogCapture(const TempDir& dir) : path_(dir / "log") {
        std::string target = path_ + ",0,80";
        LOG_Open(0, 80, target.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { LOG_Close(); }
    std::string text() const {
        // Lines still buffered by the log must reach the file before it is read back.
        LOG_Flush();
        return readFile(path_);
    }
    // Matches a complete message, not a fragment: it must follow a tab and end its line. Looking
    // for "CodeFarm=[15]" alone would not find "Quelmarin_GenErrorResponse CodeFarm=[15]".
    bool contains(const std::string& message) const {
        return text().find("\t" + message + "\n") != std::string::npos;
    }

  private:
    std::string path_;
};

// A small request document of the message standard, with the blocks the
// response writer fills.
inline constexpr char kRequestDocument[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<MensajeADESFA version=\"3.1.0\">\n"
    "  <EncabezadoMensaje>\n"
    "    <TipoMsj>200</TipoMsj>\n"
    "    <CodAccion>290020</CodAccion>\n"
    "  </EncabezadoMensaje>\n"
    "  <EncabezadoReceta>\n"
    "    <Credencial><Numero>77</Numero></Credencial>\n"
    "    <Formulario><Numero>4242</Numero></Formulario>\n"
    "  </EncabezadoReceta>\n"
    "  <DetalleReceta>\n"
    "    <Item>\n"
    "      <CodBarras>7790001000012</CodBarras>\n"
    "      <CantidadSolicitada>1</CantidadSolicitada>\n"
    "    </Item>\n"
    "  </DetalleReceta>\n"
    "</MensajeADESFA>\n";

// Starts from a blank state, so nothing from an earlier use of `request` remains. A Tran longer
// than the request's buffer is cut to fit, still terminated.
inline void loadRequest(RequestState& request, const char* tran, const char* fileName) {
    request = RequestState{};
    snprintf(request.Tran, sizeof request.Tran, "%s", tran);
    request.FileName = fileName;
    // The size leaves out the array's closing NUL, which is not part of the XML text.
    request.CurrentDocument.reset(
        xmlReadMemory(kRequestDocument, sizeof kRequestDocument - 1, "request.xml", nullptr, 0));
    // Same quantity as the CantidadSolicitada of the document's single item.
    request.ItemQuantities[0] = "1";
}

}  // namespace contingency_test
