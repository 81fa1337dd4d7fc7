// The client program run against the gateway simulator in a temporary
// directory: the fixture the end-to-end tests share, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

inline std::string SampleRequest() {
    return ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request.xml");
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

inline std::string WithActionCode(const std::string& request, const std::string& code) {
    return Replace(request, "<CodAccion>290020</CodAccion>", "<CodAccion>" + code + "</CodAccion>");
}

inline std::string DeadAddress() {
    return "127.0.0.1:" + std::to_string(UnusedPort());
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class ClientExchange : public ::testing::Test {
  protected:
    // The client on one terminal, quick to notice changes and to give up on
    // a gateway; keep-alive off unless a test turns it on.
    std::vector<std::string> Args(const std::string& primary, const std::string& first,
                                  const std::string& second,
                                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            ClientBin(), "-n", "CLI1",  "-r", in,    "-o", out,    "-b", backup,           "-t",
            "T1",        "-g", primary, "-h", first, "-k", second, "-i", connectivity,     "-C",
            "1",         "-R", "1",     "-T", "200", "-p", "-1",   "-l", logPath + ",0,80"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    void Start(const std::vector<std::string>& args) {
        client = std::make_unique<Process>(args, dir.path(), dir.sub("client.out"));
    }
    void StopClient() {
        WriteFile(in + "/QUELMARINSTOP.tmp", "");
        EXPECT_EQ(client->Wait(10s), 0) << Log();
    }
    std::string Log() const { return ReadFile(logPath); }
    bool LogHas(const std::string& line) const {
        return Log().find("\t" + line + "\n") != std::string::npos;
    }
    bool WaitForLog(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
        return WaitFor([&] { return LogHas(line); }, timeout);
    }
    // Until the response can be read whole: on Windows a file that has just
    // appeared may still refuse a reader for a moment.
    bool WaitForResponse(const std::string& name) const {
        return WaitFor([&] {
            return Exists(out + "/" + name) &&
                   ReadFile(out + "/" + name).find("</MensajeADESFA>") != std::string::npos;
        });
    }
    std::string Response(const std::string& name) const { return ReadFile(out + "/" + name); }
    std::vector<Gateway::Packet> Requests(const Gateway& gateway) const {
        std::vector<Gateway::Packet> requests;
        for (const Gateway::Packet& packet : gateway.Packets()) {
            if (packet.type != 0) {
                requests.push_back(packet);
            }
        }
        return requests;
    }

    // A second client, started in `workDir` on the input directory
    // `inputDir` with its console and log in `scratch`, run until it ends
    // (it is to refuse to start while the fixture's client holds one of its
    // directories).
    struct SecondClient {
        int status;
        std::string error;   // standard error
        std::string output;  // standard output
        std::string log;
    };
    SecondClient RunSecondClient(const std::string& workDir, const std::string& inputDir,
                                 const TempDir& scratch) {
        const std::string log = scratch.sub("second.log");
        std::vector<std::string> args = Args(DeadAddress(), DeadAddress(), DeadAddress());
        args[4] = inputDir;  // -r
        args.back() = log + ",0,80";
        Process second(args, workDir, scratch.sub("second.out"), scratch.sub("second.err"));
        SecondClient result;
        result.status = second.Wait(10s);
        result.error = ReadConsole(scratch.sub("second.err"));
        result.output = ReadFile(scratch.sub("second.out"));
        result.log = ReadFile(log);
        return result;
    }
    // Standard error's message when another client holds a directory.
    std::string HeldBy(long pid) const {
        return "another client (PID " + std::to_string(pid) + ") is running on directory [";
    }

    TempDir dir;
    std::string in = dir.sub("in", true);
    std::string out = dir.sub("out", true);
    std::string backup = dir.sub("backup", true);
    std::string logPath = dir.sub("client.log");
    std::string connectivity = DeadAddress();
    std::unique_ptr<Process> client;
};

}  // namespace e2e
