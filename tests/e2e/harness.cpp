#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelmarin-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::sub(const std::string& name, bool create) const {
    std::string path = path_ + "/" + name;
    if (create) {
        std::filesystem::create_directories(path);
    }
    return path;
}

Process::Process(const std::vector<std::string>& args, const std::string& workDir,
                 const std::string& outputPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
            _exit(126);
        }
        if (!outputPath.empty()) {
            int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            close(null);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

void Process::Signal(int signal) {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal);
    }
}

bool Process::Running() {
    if (reaped_) {
        return false;
    }
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

int Process::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return kStillRunning;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(status_)) {
        return WEXITSTATUS(status_);
    }
    return -WTERMSIG(status_);
}

Gateway::Gateway(const TempDir& dir, const std::string& scenario,
                 const std::vector<std::string>& extraArgs) {
    static int count = 0;
    std::string name = "gateway" + std::to_string(count++);
    recordPath_ = dir.sub(name + ".packets");
    portFile_ = dir.sub(name + ".port");
    std::vector<std::string> args = {GatewayBin(), "--port",      "0",
                                     "--scenario", scenario,      "--record",
                                     recordPath_,  "--port-file", portFile_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<Process>(args, "", dir.sub(name + ".out"));
    if (!WaitFor([&] { return Exists(portFile_); }, 10s)) {
        throw std::runtime_error("the gateway simulator did not start");
    }
    port_ = atoi(ReadFile(portFile_).c_str());
}

std::vector<Gateway::Packet> Gateway::Packets() const {
    std::vector<Packet> packets;
    std::istringstream lines(Exists(recordPath_) ? ReadFile(recordPath_) : "");
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab1 = line.find('\t');
        size_t tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            continue;
        }
        packets.push_back({atoi(line.substr(0, tab1).c_str()),
                           line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return packets;
}

void Gateway::Stop() {
    if (process_) {
        process_->Signal(SIGTERM);
        process_->Wait(5s);
        process_.reset();
    }
}

int UnusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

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
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void DropFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".part";
    WriteFile(temporary, content);
    std::rename(temporary.c_str(), path.c_str());
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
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
