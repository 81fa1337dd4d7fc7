// Helpers for the reliability tests: a client run in temporary directories
// with every host on loopback, request documents told apart by their
// reference number, and the response files read back.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// A listening socket on 127.0.0.1 that takes every connection and closes it,
// so that the client's connectivity test finds the "public internet"
// reachable, however many tests it makes.
class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

// The directories of one client installation and the command line to run it.
struct ClientDirs {
    explicit ClientDirs(const TempDir& dir)
        : in(dir.sub("in", true)),
          out(dir.sub("out", true)),
          backup(dir.sub("backup", true)),
          work(dir.sub("work", true)) {}
    std::string in, out, backup, work;
};

struct ClientOptions {
    std::string gateway;       // host:port of the primary gateway
    std::string connectivity;  // -i: host:port, always on 127.0.0.1
    int connectTimeout = 1;    // -C, seconds
    int answerTimeout = 1;     // -R, seconds
    int forwardPeriod = 7200;  // -P, seconds
    int keepAlive = -1;        // -p: -1 neither keep-alive nor forwarding
    int waitTimeout = 200;     // -T, milliseconds
    std::string terminals = "T1";
    std::vector<std::string> extra;
};

// The command line of a client with `dirs`, logging at every level into
// `logPath`. The fallback gateways are loopback ports where nothing listens.
std::vector<std::string> ClientArgs(const ClientDirs& dirs, const ClientOptions& options,
                                    const std::string& logPath);

// A request document whose NroReferencia (the request's G52) is `reference`.
std::string RequestDocument(int reference);

// What a response file says.
struct Response {
    bool parsed = false;      // well-formed, root MensajeADESFA
    std::string reference;    // the request's own NroReferencia (the first)
    std::string answer;       // the answer's NroReferencia (the last), "" when none
    std::string code;         // Rta/CodRtaGeneral
    std::string description;  // Rta/Descripcion
};
Response ReadResponse(const std::string& path);

// True for an authorization number of the client's own: G or I, 4-digit
// year, 7-digit sequence.
bool IsAutomaticNumber(const std::string& text);

// Request files ("*.xml") in a directory.
std::vector<std::string> RequestFiles(const std::string& directory);

// Asks the client to stop through the stop file and waits for its exit
// status.
int StopClient(Process& client, const ClientDirs& dirs,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace e2e
