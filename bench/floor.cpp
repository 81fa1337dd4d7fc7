// quelmarin_floor: the least work any client must do per request, so that the
// client's figures can be read as a ratio to it. Per request file: parse it
// with libxml2, one loopback connection to the gateway simulator (connect,
// send one packet, receive the answer, close), save the document in
// "ISO-8859-1" under the same name in the output directory, delete the
// request. Nothing else: no Tran is built (the packet's Tran is given once on
// the command line), no order is kept, nothing is logged, nothing is fsynced.
//
// It takes the files present in the input directory, again and again, until
// it has answered --count of them or --timeout seconds have passed; when the
// directory is empty it waits on inotify for a file to arrive, as a client
// must, so that its latency can be measured too.
//
// With --durable 1 it saves as a crash-safe writer must (a temporary name,
// fsync, rename, fsync of the directory): the difference between the two
// floors is what durability costs on the file system at hand. With --backup
// DIR and --marker DIR as well it also takes the other safeguards a client
// that must never lose a request takes: a backup copy of the request (not
// synced), and a record of the request's name and content appended to a
// journal kept open in the marker directory and synced (fdatasync) before
// the request is deleted, the journal being emptied once the response is
// saved.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string in;
    std::string out;
    int port = 0;
    std::string tran;
    long count = 0;
    int timeoutSeconds = 600;
    bool durable = false;
    std::string backup;
    std::string marker;
};

bool endsWithXml(const char* name) {
    size_t length = strlen(name);
    return length >= 4 && strcmp(name + length - 4, ".xml") == 0;
}

// The 10-byte header (length, type 1, tag "CLI1") and the Tran.
std::vector<unsigned char> makePacket(const std::string& tran) {
    std::vector<unsigned char> packet(10 + tran.size());
    uint32_t length = htonl(static_cast<uint32_t>(tran.size() + 6));
    memcpy(packet.data(), &length, 4);
    packet[4] = 0;
    packet[5] = 1;
    memcpy(packet.data() + 6, "CLI1", 4);
    memcpy(packet.data() + 10, tran.data(), tran.size());
    return packet;
}

// One exchange: true when an answer of at least a header came back.
bool exchange(int port, const std::vector<unsigned char>& packet) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(packet.size())) {
        unsigned char answer[4096];
        ssize_t got = recv(fd, answer, sizeof answer, 0);
        answered = got >= 10;
    }
    close(fd);
    return answered;
}

bool saveDurably(xmlDoc* document, const std::string& directory, const std::string& name) {
    std::string temporary = directory + "/" + name + ".part";
    if (xmlSaveFormatFileEnc(temporary.c_str(), document, "ISO-8859-1", 1) < 0) {
        return false;
    }
    int fd = open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!synced || rename(temporary.c_str(), (directory + "/" + name).c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    synced = dirFd >= 0 && fsync(dirFd) == 0;
    if (dirFd >= 0) {
        close(dirFd);
    }
    return synced;
}

bool syncDirectory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return synced;
}

bool copyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool copied = out >= 0;
    char buffer[65536];
    ssize_t got;
    while (copied && (got = read(in, buffer, sizeof buffer)) > 0) {
        copied = write(out, buffer, static_cast<size_t>(got)) == got;
    }
    if (out >= 0) {
        close(out);
    }
    close(in);
    return copied;
}

bool appendSynced(int journal, const std::string& text) {
    return write(journal, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           fdatasync(journal) == 0;
}

bool readWhole(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return got == 0;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--in") {
            options.in = value;
        } else if (key == "--out") {
            options.out = value;
        } else if (key == "--port") {
            options.port = atoi(value);
        } else if (key == "--tran") {
            options.tran = value;
        } else if (key == "--count") {
            options.count = atol(value);
        } else if (key == "--timeout") {
            options.timeoutSeconds = atoi(value);
        } else if (key == "--durable") {
            options.durable = atoi(value) != 0;
        } else if (key == "--backup") {
            options.backup = value;
        } else if (key == "--marker") {
            options.marker = value;
        } else {
            return false;
        }
    }
    return !options.in.empty() && !options.out.empty() && options.port > 0 &&
           !options.tran.empty() && options.count > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr,
                "usage: %s --in DIR --out DIR --port PORT --tran TRAN --count N [--timeout S] "
                "[--durable 1 [--backup DIR --marker DIR]]\n",
                argv[0]);
        return 2;
    }
    const std::vector<unsigned char> packet = makePacket(options.tran);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    long answered = 0;
    long failures = 0;
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 ||
        inotify_add_watch(watch, options.in.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        perror("quelmarin_floor: inotify");
        return 1;
    }
    const bool guarded = !options.backup.empty() && !options.marker.empty();
    int journal = -1;
    if (guarded) {
        journal = open((options.marker + "/floor.journal").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (journal < 0 || fsync(journal) != 0 || !syncDirectory(options.marker)) {
            perror("quelmarin_floor: journal");
            return 1;
        }
    }
    std::string content;
    std::vector<std::string> names;
    while (answered < options.count && std::chrono::steady_clock::now() < deadline) {
        // Events are drained before the directory is read: a file arriving
        // after the read leaves an event for the next wait.
        alignas(inotify_event) char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        names.clear();
        if (DIR* listing = opendir(options.in.c_str())) {
            while (const dirent* entry = readdir(listing)) {
                if (endsWithXml(entry->d_name)) {
                    names.emplace_back(entry->d_name);
                }
            }
            closedir(listing);
        }
        if (names.empty()) {
            pollfd ready{watch, POLLIN, 0};
            poll(&ready, 1, 100);
            continue;
        }
        for (const std::string& name : names) {
            std::string inPath = options.in + "/" + name;
            if (guarded && !copyFile(inPath, options.backup + "/" + name)) {
                ++failures;
            }
            xmlDoc* document = xmlReadFile(inPath.c_str(), nullptr, 0);
            if (document == nullptr) {
                ++failures;
                unlink(inPath.c_str());
                continue;
            }
            if (guarded) {
                if (!readWhole(inPath, content) ||
                    !appendSynced(journal,
                                  name + "\n" + options.backup + "/" + name + "\n" + content)) {
                    ++failures;
                }
                unlink(inPath.c_str());
            }
            if (!exchange(options.port, packet)) {
                ++failures;
            }
            std::string outPath = options.out + "/" + name;
            bool saved = options.durable ? saveDurably(document, options.out, name)
                                         : xmlSaveFormatFileEnc(outPath.c_str(), document,
                                                                "ISO-8859-1", 1) >= 0;
            if (!saved) {
                ++failures;
            }
            xmlFreeDoc(document);
            if (guarded) {
                if (ftruncate(journal, 0) != 0) {
                    ++failures;
                }
            } else {
                unlink(inPath.c_str());
            }
            ++answered;
        }
    }
    close(watch);
    if (journal >= 0) {
        close(journal);
    }
    if (failures != 0) {
        fprintf(stderr, "quelmarin_floor: %ld failures\n", failures);
    }
    return answered >= options.count && failures == 0 ? 0 : 1;
}
