/*
 * Gives the end-to-end tests their platform-neutral plumbing: scratch directories, a gateway
 * simulator run as a child process, polling waits and whole-file reads and writes. A Gateway keeps
 * its record and port files in the caller's TempDir, and its constructor returns only once the
 * port file yields a port, so address() is usable as soon as the object exists. Waiting is done by
 * polling against a steady-clock deadline. Process::Wait is shared here and relies on the
 * Running() of each platform.
 */
#include "e2e/harness.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

// mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string, and path_ is
// taken from it only after success.
TempDir::TempDir() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        base = "/tmp";
    }
    std::string pattern = (base / "quelmarin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// Errors are swallowed because a destructor must not throw. Declare the TempDir before the
// processes that write into it, so that they are destroyed, and their files closed, first.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::sub(const std::string& name, bool create) const {
    std::string path = (std::filesystem::path(path_) / name).string();
    if (create) {
        std::filesystem::create_directories(path);
    }
    return path;
}

Gateway::Gateway(const TempDir& dir, const std::string& scenario,
                 const std::vector<std::string>& extraArgs) {
    // Counts across the whole test program, so two gateways in one TempDir get separate files:
    // gateway0.port, then gateway1.port.
    static int count = 0;
    std::string name = "gateway" + std::to_string(count++);
    recordPath_ = dir.sub(name + ".packets");
    portFile_ = dir.sub(name + ".port");
    std::vector<std::string> args = {GatewayBin(), "--port",      "0",
                                     "--scenario", scenario,      "--record",
                                     recordPath_,  "--port-file", portFile_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<Process>(args, "", dir.sub(name + ".out"));
    // Read until it holds the port: under Wine the renamed file can be seen
    // before its content can be read.
    const bool listening = WaitFor(
        [&] {
            // atoi gives 0 for empty text, so a port file that exists but cannot be read yet
            // counts as not ready.
            port_ = Exists(portFile_) ? atoi(ReadFile(portFile_).c_str()) : 0;
            return port_ > 0;
        },
        10s);
    // process_ is already constructed here, so the throw destroys it and with it the child.
    if (!listening) {
        throw std::runtime_error("the gateway simulator did not start");
    }
}

// Splits at the first two tabs only: "5, tab, A, tab, x, tab, y" gives type 5, tag A and a tran
// that keeps its own tab. With no record file the list is empty.
std::vector<Gateway::Packet> Gateway::Packets() const {
    std::vector<Packet> packets;
    std::istringstream lines(Exists(recordPath_) ? ReadFile(recordPath_) : "");
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // written in text mode on Windows
        }
        size_t tab1 = line.find('\t');
        size_t tab2 = line.find('\t', tab1 + 1);
        // With no tab at all, tab1 + 1 wraps round to 0 and the second search finds nothing
        // either, so the line is dropped before any substr.
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            continue;
        }
        packets.push_back({atoi(line.substr(0, tab1).c_str()),
                           line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return packets;
}

// Asks first and waits up to 5 s; reset() then kills a child that is still running. The record
// path stays, so Packets() works afterwards, and a second call does nothing.
void Gateway::Stop() {
    if (process_) {
        process_->Signal(SIGTERM);
        process_->Wait(5s);
        process_.reset();
    }
}

// Running() reaps the process and keeps its status in the reported form.
int Process::Wait(std::chrono::milliseconds timeout) {
    // The child is polled before the clock is read, so even a zero timeout reports one that has
    // already ended.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return kStillRunning;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

// The condition is tested at least once, whatever the timeout. The deadline is checked only
// between tests, so a slow condition can overrun it.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A file that cannot be opened reads as an empty string; callers that must tell the two apart ask
// Exists() first.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string ReadConsole(const std::string& path) {
    std::string text = ReadFile(path);
#ifdef _WIN32
    std::string::size_type at = 0;
    // Only the CR goes, and the search resumes at the LF. "a CR CR LF" therefore keeps one CR,
    // since the pair newly formed begins before `at`.
    while ((at = text.find("\r\n", at)) != std::string::npos) {
        text.erase(at, 1);
    }
#endif
    return text;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// WriteFile closes the stream on return, so the content is complete before the rename makes it
// visible under its final name.
void DropFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".part";
    WriteFile(temporary, content);
    std::rename(temporary.c_str(), path.c_str());
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    // A directory that cannot be opened gives an empty list. The sort is needed because iteration
    // order is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Fixture(const std::string& relative) {
    return ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/tests/fixtures/" + relative);
}

const char* ClientBin() {
    return QUELMARIN_CLIENT_BIN;
}
const char* GatewayBin() {
    return QUELMARIN_GATEWAY_BIN;
}

}  // namespace e2e
