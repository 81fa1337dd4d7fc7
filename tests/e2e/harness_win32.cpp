// The harness's process and socket helpers on Windows: CreateProcessA with
// the standard handles redirected, and Winsock for the free-port probe.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "e2e/harness.h"

namespace e2e {

namespace {

// One argument quoted the way the C runtime splits a command line back
// into argv: backslashes are literal unless they precede a quote.
void AppendQuoted(std::string& commandLine, const std::string& arg) {
    // Without blanks or quotes the argument can go as it is, backslashes included. An empty one
    // has to be written as a pair of quotes or it would vanish from argv.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += arg;
        return;
    }
    commandLine += '"';
    // Backslashes are held back until the next character shows whether they must be doubled.
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the run and adds one backslash for the quote itself: one backslash before a
            // quote becomes three, which the runtime reads back as one backslash and a literal
            // quote.
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    // A run at the end stands before the closing quote, so it is doubled; otherwise an argument
    // ending in a backslash would escape that quote and swallow the next argument.
    commandLine.append(backslashes * 2, '\\');
    commandLine += '"';
}

// Closes its handle at the end of the scope. INVALID_HANDLE_VALUE means none, which is also what
// CreateFileA returns on failure, so a file not asked for and one that failed to open are treated
// alike.
class InheritableHandle {
  public:
    explicit InheritableHandle(HANDLE handle) : handle_(handle) {}
    ~InheritableHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    InheritableHandle(const InheritableHandle&) = delete;
    InheritableHandle& operator=(const InheritableHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace

std::string CommandLine(const std::vector<std::string>& args) {
    std::string commandLine;
    for (const std::string& arg : args) {
        // Even an empty argument appends two quotes, so an empty string here means that no
        // argument has been added yet.
        if (!commandLine.empty()) {
            commandLine += ' ';
        }
        AppendQuoted(commandLine, arg);
    }
    return commandLine;
}

Process::Process(const std::vector<std::string>& args, const std::string& workDir,
                 const std::string& outputPath, const std::string& errorPath) {
    std::string commandLine = CommandLine(args);
    // A child inherits a handle only if the handle is marked inheritable, as here, and
    // CreateProcessA is also called with TRUE for inheritance.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    InheritableHandle input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr));
    // FILE_APPEND_DATA sends writes to the end, and OPEN_ALWAYS keeps what an earlier process
    // wrote. The share flags let the test read the file while the child runs. Deletion is not
    // shared, so the child must end before its directory can be removed.
    InheritableHandle output(outputPath.empty()
                                 ? INVALID_HANDLE_VALUE
                                 : CreateFileA(outputPath.c_str(), FILE_APPEND_DATA,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    InheritableHandle error(errorPath.empty()
                                ? INVALID_HANDLE_VALUE
                                : CreateFileA(errorPath.c_str(), FILE_APPEND_DATA,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // With this flag the child takes all three handles from startup, so each stream that is not
    // redirected is filled with this process's own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    bool redirect = output.get() != INVALID_HANDLE_VALUE;
    startup.hStdOutput = redirect ? output.get() : GetStdHandle(STD_OUTPUT_HANDLE);
    // Standard error goes to errorPath if that opened, else joins the redirected output, else
    // stays with the test program's.
    startup.hStdError = error.get() != INVALID_HANDLE_VALUE ? error.get()
                        : redirect                          ? output.get()
                                                            : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // args[0] is passed as the program name, so PATH is not searched; the command line repeats it
    // as the child's argv[0]. A program that cannot be started throws here, in the parent.
    if (!CreateProcessA(args.empty() ? nullptr : args[0].c_str(), commandLine.data(), nullptr,
                        nullptr, TRUE, 0, nullptr, workDir.empty() ? nullptr : workDir.c_str(),
                        &startup, &info)) {
        throw std::runtime_error("CreateProcess failed for " + commandLine);
    }
    CloseHandle(info.hThread);
    // The open handle keeps the process object alive after the child ends, so its exit code can
    // still be read.
    handle_ = info.hProcess;
    pid_ = static_cast<pid_t>(info.dwProcessId);
}

Process::~Process() {
    if (handle_ != nullptr) {
        if (!reaped_) {
            TerminateProcess(handle_, 128 + 9);
            // TerminateProcess only starts the end; the wait makes sure that the child's files are
            // closed before a TempDir is removed.
            WaitForSingleObject(handle_, INFINITE);
        }
        CloseHandle(handle_);
    }
}

void Process::Signal(int signal) {
    if (handle_ != nullptr && !reaped_) {
        // No signals between Windows processes: every one ends the child.
        if (TerminateProcess(handle_, static_cast<UINT>(128 + signal))) {
            WaitForSingleObject(handle_, INFINITE);
            reaped_ = true;
            status_ = -signal;
        }
    }
}

bool Process::Running() {
    if (reaped_) {
        return false;
    }
    // A zero timeout only polls. The wait is asked, not the exit code, because a child may itself
    // exit with 259, the value of STILL_ACTIVE.
    if (WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(handle_, &code);
        // An exit code a batch file's "if errorlevel" would misread (-1 is
        // 0xFFFFFFFF) must not pass for the status 255 a test expects.
        status_ = code <= 255 ? static_cast<int>(code) : static_cast<int>(code & 0x7fffffff);
        reaped_ = true;
    }
    return !reaped_;
}

// Winsock must be started before any socket call, and each successful start is paired with a
// cleanup. Port 0 is returned when the start fails.
int UnusedPort() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 0;
    }
    SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(fd);
    WSACleanup();
    return ntohs(address.sin_port);
}

}  // namespace e2e
