// Helpers for tests that run the real programs: temporary directories, child
// processes, the gateway simulator on a loopback port, and waiting for files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name, creating the directory `name` when asked to.
    std::string sub(const std::string& name, bool create = false) const;

  private:
    std::string path_;
};

// A child process; killed (SIGKILL) and reaped on destruction if still running.
// On Windows "killed" is TerminateProcess, whatever the signal asked for, and
// Wait then reports -signal as it does on POSIX.
class Process {
  public:
    // Starts args[0] with args, in `workDir` (when not empty), with standard
    // output and standard error sent to `outputPath` (when not empty), or
    // standard error to `errorPath` when that is given.
    Process(const std::vector<std::string>& args, const std::string& workDir = "",
            const std::string& outputPath = "", const std::string& errorPath = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal);
    // The exit status (0..255), -signal when killed by one, or nullopt-like
    // INT32_MIN when still running at the deadline.
    int Wait(std::chrono::milliseconds timeout = 10s);
    bool Running();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
#ifdef _WIN32
    void* handle_ = nullptr;  // the process HANDLE
#endif
};

inline constexpr int kStillRunning = -1000000;

// The gateway simulator on 127.0.0.1, on a port the system chose.
class Gateway {
  public:
    Gateway(const TempDir& dir, const std::string& scenario = "approve",
            const std::vector<std::string>& extraArgs = {});
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Each packet received: type, tag and Tran.
    struct Packet {
        int type;
        std::string tag;
        std::string tran;
    };
    std::vector<Packet> Packets() const;
    void Stop();

  private:
    std::string recordPath_;
    std::string portFile_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int UnusedPort();

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);
bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);
// What a program printed into `path`, its text-mode line ends (CR LF on
// Windows) read as "\n".
std::string ReadConsole(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Writes under a temporary name and renames, as a pharmacy application should.
void DropFile(const std::string& path, const std::string& content);
std::vector<std::string> ListDir(const std::string& path);
std::string Fixture(const std::string& relative);

#ifdef _WIN32
// `args` as one Windows command line, each quoted so that the C runtime
// splits it back into the same arguments.
std::string CommandLine(const std::vector<std::string>& args);
#endif

const char* ClientBin();
const char* GatewayBin();

}  // namespace e2e
