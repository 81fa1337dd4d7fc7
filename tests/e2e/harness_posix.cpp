// The harness's process and socket helpers on POSIX systems.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "e2e/harness.h"

namespace e2e {

// Failures after the fork happen in the child, so they reach the caller as exit status 126
// (directory) or 127 (program), not as an exception. Only a failed fork throws.
Process::Process(const std::vector<std::string>& args, const std::string& workDir,
                 const std::string& outputPath, const std::string& errorPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the test program, which
        // would otherwise run or be flushed twice.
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
        // Comes after the outputPath block so that it replaces descriptor 2 and leaves standard
        // output alone.
        if (!errorPath.empty()) {
            int fd = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
                close(fd);
            }
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            close(null);
        }
        // execv does not search PATH, and a relative args[0] is resolved after the chdir, so
        // against workDir.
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

// Once reaped, the pid may belong to another process, hence the check. Until then the system keeps
// it reserved, even if the child has ended.
void Process::Signal(int signal) {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal);
    }
}

bool Process::Running() {
    if (reaped_) {
        return false;
    }
    int raw = 0;
    // WNOHANG returns 0 while the child runs. Exit code 3 is stored as 3, an end by SIGTERM as
    // -15.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        reaped_ = true;
    }
    return !reaped_;
}

// The zeroed address asks for port 0, so the system picks one and getsockname tells which. Nothing
// reserves it after the close.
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

}  // namespace e2e
