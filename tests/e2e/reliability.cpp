/*
 * Runs a client under test against loopback hosts and reads back what it produced. A test builds
 * the command line from its directories and options, drops request documents carrying distinct
 * reference numbers into the input directory, and parses the response files to match each answer
 * to its request. The connectivity listener runs its own thread, which shares the socket and a
 * stop flag with the object that owns it. Stopping goes through a file in the input directory, so
 * the client must have been started on the same directories.
 */
#include "e2e/reliability.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace e2e {

LoopbackListener::LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port; getsockname
    // then writes the chosen one back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses fd_ as soon as it runs.
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            // The 50 ms limit brings the loop back to stop_ even when nobody connects; a plain
            // blocking accept would leave the destructor waiting in join.
            if (poll(&ready, 1, 50) == 1) {
                int connection = accept(fd_, nullptr, nullptr);
                if (connection >= 0) {
                    close(connection);
                }
            }
        }
    });
}

// The order matters: the flag ends the loop, join waits for it, and only then is the descriptor
// closed, so the thread never polls a closed or reused number.
LoopbackListener::~LoopbackListener() {
    stop_ = true;
    acceptor_.join();
    close(fd_);
}

// The gateway and connectivity options have no default and must be set by the caller, or -g and -i
// are followed by an empty argument.
std::vector<std::string> ClientArgs(const ClientDirs& dirs, const ClientOptions& options,
                                    const std::string& logPath) {
    const std::string nowhere1 = "127.0.0.1:" + std::to_string(UnusedPort());
    const std::string nowhere2 = "127.0.0.1:" + std::to_string(UnusedPort());
    std::vector<std::string> args = {ClientBin(),
                                     "-n",
                                     "CLI1",
                                     "-g",
                                     options.gateway,
                                     "-h",
                                     nowhere1,
                                     "-k",
                                     nowhere2,
                                     "-r",
                                     dirs.in,
                                     "-o",
                                     dirs.out,
                                     "-b",
                                     dirs.backup,
                                     "-t",
                                     options.terminals,
                                     "-T",
                                     std::to_string(options.waitTimeout),
                                     "-p",
                                     std::to_string(options.keepAlive),
                                     "-P",
                                     std::to_string(options.forwardPeriod),
                                     "-C",
                                     std::to_string(options.connectTimeout),
                                     "-R",
                                     std::to_string(options.answerTimeout),
                                     "-i",
                                     options.connectivity,
                                     "-F",
                                     "1234",
                                     "-l",
                                     logPath + ",0,99"};
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    return args;
}

// Replaces the whole element rather than the bare digit, so other zeros in the fixture stay as
// they are: 7 gives <NroReferencia>7</NroReferencia>. A fixture without that exact text throws
// instead of yielding requests that cannot be told apart.
std::string RequestDocument(int reference) {
    std::string document = Fixture("requests/one_item.xml");
    const std::string from = "<NroReferencia>0</NroReferencia>";
    size_t at = document.find(from);
    if (at == std::string::npos) {
        throw std::runtime_error("one_item.xml has no NroReferencia 0");
    }
    return document.replace(at, from.size(),
                            "<NroReferencia>" + std::to_string(reference) + "</NroReferencia>");
}

namespace {

// Looks at direct children only. A null parent gives null, which lets lookups be chained without a
// check at each step.
xmlNode* firstChild(xmlNode* parent, const char* name) {
    for (xmlNode* node = parent != nullptr ? parent->children : nullptr; node != nullptr;
         node = node->next) {
        if (node->type == XML_ELEMENT_NODE &&
            xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0) {
            return node;
        }
    }
    return nullptr;
}

std::string text(xmlNode* node) {
    if (node == nullptr) {
        return "";
    }
    // libxml2 returns an allocated copy here, so it is copied into the string and then released
    // with xmlFree.
    xmlChar* content = xmlNodeGetContent(node);
    std::string value = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return value;
}

}  // namespace

// A file that is missing or not well-formed, or has another root, comes back with parsed false and
// empty strings.
Response ReadResponse(const std::string& path) {
    Response response;
    xmlDoc* document = xmlReadFile(path.c_str(), nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        return response;
    }
    xmlNode* root = xmlDocGetRootElement(document);
    if (root != nullptr && xmlStrcmp(root->name, BAD_CAST "MensajeADESFA") == 0) {
        response.parsed = true;
        xmlNode* header = firstChild(root, "EncabezadoMensaje");
        // The first number is the request's own; each later one overwrites answer, so the last
        // wins. With a single element, answer stays empty.
        bool first = true;
        for (xmlNode* node = header != nullptr ? header->children : nullptr; node != nullptr;
             node = node->next) {
            if (node->type == XML_ELEMENT_NODE &&
                xmlStrcmp(node->name, BAD_CAST "NroReferencia") == 0) {
                (first ? response.reference : response.answer) = text(node);
                first = false;
            }
        }
        xmlNode* answer = firstChild(header, "Rta");
        response.code = text(firstChild(answer, "CodRtaGeneral"));
        response.description = text(firstChild(answer, "Descripcion"));
    }
    xmlFreeDoc(document);
    return response;
}

// The length is 1 + 4 + 7 = 12, as in G20240000001. The year is checked for digits only, not for
// range, so G00000000000 passes too.
bool IsAutomaticNumber(const std::string& text) {
    if (text.size() != 12 || (text[0] != 'G' && text[0] != 'I')) {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> RequestFiles(const std::string& directory) {
    std::vector<std::string> files;
    for (const std::string& name : ListDir(directory)) {
        // The size test comes first so that size() - 4 cannot wrap around; it also leaves out a
        // file named just ".xml". The match is case-sensitive.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            files.push_back(name);
        }
    }
    return files;
}

int StopClient(Process& client, const ClientDirs& dirs, std::chrono::milliseconds timeout) {
    WriteFile(dirs.in + "/QUELMARINSTOP.tmp", "");
    return client.Wait(timeout);
}

}  // namespace e2e
