// The crash explorer's preload shim: loaded into the client with LD_PRELOAD,
// it records every operation that changes durable state under the explored
// directories, and every send to the gateway, one line each in a trace file;
// and it kills the process (SIGKILL, itself) just BEFORE a chosen operation,
// so that operation never happens.
//
// Environment:
//   QM_CRASH_TRACE  trace file, appended to (one line per operation attempted)
//   QM_CRASH_DIRS   colon-separated absolute directories; only paths under
//                   them are operations (the log and the gateway's files are not)
//   QM_CRASH_PORTS  comma-separated loopback ports of the gateway
//   QM_CRASH_AT     kill before the operation of this number (1-based, counted
//                   in this process); 0 or unset: never
//   QM_CRASH_AT_OP  kill before the first operation of this kind (e.g. "send")
//
// Operations are counted when attempted, failed ones included (their line
// says "err"), so that a number means the same attempt in the recording and
// in the run killed there. Trace line, tab-separated:
//   n  pid  ok|err  kind  dev  ino  path  path2  offset  hex-bytes
// kinds: create mkdir write trunc fsync dsync rename link unlink rmdir send.
// dev/ino: the file's (for rename/link/unlink, the name's before the call;
// for fsync, the synced file or directory; for send, 0 and the port).
// Only the calls the client makes through the C library are seen; that is
// every file and socket call it makes (no stdio on its durable files).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);

struct Shim {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool ready = false;
    int trace = -1;
    std::vector<std::string> dirs;
    std::vector<int> ports;
    long crashAt = 0;
    std::string crashAtKind;
    long count = 0;
    WriteFn write = nullptr;
};

Shim& shim() {
    static Shim* instance = [] {
        auto* s = new Shim;
        s->write = real<WriteFn>("write");
        const char* trace = getenv("QM_CRASH_TRACE");
        if (trace != nullptr) {
            s->trace = real<OpenFn>("open")(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (const char* dirs = getenv("QM_CRASH_DIRS")) {
            std::string all = dirs;
            size_t start = 0;
            while (start <= all.size()) {
                size_t end = all.find(':', start);
                if (end == std::string::npos)
                    end = all.size();
                if (end > start)
                    s->dirs.push_back(all.substr(start, end - start));
                start = end + 1;
            }
        }
        if (const char* ports = getenv("QM_CRASH_PORTS")) {
            for (const char* p = ports; *p != '\0';) {
                s->ports.push_back(atoi(p));
                const char* comma = strchr(p, ',');
                if (comma == nullptr)
                    break;
                p = comma + 1;
            }
        }
        if (const char* at = getenv("QM_CRASH_AT"))
            s->crashAt = atol(at);
        if (const char* kind = getenv("QM_CRASH_AT_OP"))
            s->crashAtKind = kind;
        s->ready = true;
        return s;
    }();
    return *instance;
}

// The path made absolute and normal ("work/./x" and "work/x" are one name).
std::string absolute(int dirfd, const char* path) {
    if (path == nullptr)
        return "";
    if (path[0] == '/')
        return std::filesystem::path(path).lexically_normal().string();
    char base[4096];
    ssize_t n = -1;
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) != nullptr)
            n = static_cast<ssize_t>(strlen(base));
    } else {
        std::string link = "/proc/self/fd/" + std::to_string(dirfd);
        n = readlink(link.c_str(), base, sizeof base - 1);
    }
    if (n < 0)
        return path;
    return (std::filesystem::path(std::string(base, static_cast<size_t>(n))) / path)
        .lexically_normal()
        .string();
}

std::string fdPath(int fd) {
    char buffer[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return "";
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

bool watched(const std::string& path) {
    Shim& s = shim();
    for (const std::string& dir : s.dirs) {
        if (path.compare(0, dir.size(), dir) == 0 &&
            (path.size() == dir.size() || path[dir.size()] == '/')) {
            return true;
        }
    }
    return false;
}

int gatewayPort(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.ss_family != AF_INET) {
        return 0;
    }
    int port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    for (int p : shim().ports) {
        if (p == port)
            return port;
    }
    return 0;
}

// One operation: counted and possibly the crash point before it happens.
struct Op {
    const char* kind;
    long number = 0;
    Op(const char* k) : kind(k) {
        Shim& s = shim();
        pthread_mutex_lock(&s.lock);
        number = ++s.count;
        if (number == s.crashAt || (!s.crashAtKind.empty() && s.crashAtKind == kind)) {
            kill(getpid(), SIGKILL);
        }
        pthread_mutex_unlock(&s.lock);
    }
    void record(bool ok, const struct stat* st, const std::string& path,
                const std::string& path2 = "", long long offset = 0, const void* data = nullptr,
                size_t size = 0) {
        Shim& s = shim();
        if (s.trace < 0)
            return;
        static const char hex[] = "0123456789abcdef";
        std::string line = std::to_string(number) + "\t" + std::to_string(getpid()) + "\t" +
                           (ok ? "ok" : "err") + "\t" + kind + "\t" +
                           std::to_string(st != nullptr ? st->st_dev : 0) + "\t" +
                           std::to_string(st != nullptr ? st->st_ino : 0) + "\t" + path + "\t" +
                           path2 + "\t" + std::to_string(offset) + "\t";
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            line += hex[bytes[i] >> 4];
            line += hex[bytes[i] & 15];
        }
        line += "\n";
        pthread_mutex_lock(&s.lock);
        s.write(s.trace, line.data(), line.size());
        pthread_mutex_unlock(&s.lock);
    }
};

int doOpen(int dirfd, const char* path, int flags, mode_t mode) {
    static auto realOpenat = real<OpenatFn>("openat");
    if (!shim().ready || (flags & (O_CREAT | O_TRUNC)) == 0) {
        return realOpenat(dirfd, path, flags, mode);
    }
    std::string full = absolute(dirfd, path);
    if (!watched(full))
        return realOpenat(dirfd, path, flags, mode);
    struct stat before {};
    bool existed = lstat(full.c_str(), &before) == 0;
    if (existed && (flags & O_TRUNC) == 0)
        return realOpenat(dirfd, path, flags, mode);
    Op op(existed ? "trunc" : "create");
    int fd = realOpenat(dirfd, path, flags, mode);
    struct stat after {};
    bool ok = fd >= 0 && fstat(fd, &after) == 0;
    op.record(ok, ok ? &after : &before, full, "", 0);
    return fd;
}

// A write to a regular file under the directories, or a send to the gateway.
ssize_t doWrite(int fd, const void* data, size_t /*size*/, long long offset, bool positioned,
                const std::function<ssize_t()>& call) {
    Shim& s = shim();
    struct stat st {};
    if (!s.ready || fd == s.trace || fstat(fd, &st) != 0)
        return call();
    if (S_ISSOCK(st.st_mode)) {
        int port = gatewayPort(fd);
        if (port == 0)
            return call();
        Op op("send");
        ssize_t n = call();
        op.record(n >= 0, nullptr, "", "", port, data, n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
    if (!S_ISREG(st.st_mode))
        return call();
    std::string path = fdPath(fd);
    if (!watched(path))
        return call();
    Op op("write");
    if (!positioned) {
        int flags = fcntl(fd, F_GETFL);
        offset = (flags >= 0 && (flags & O_APPEND) != 0) ? st.st_size : lseek(fd, 0, SEEK_CUR);
    }
    ssize_t n = call();
    op.record(n >= 0, &st, path, "", offset, data, n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

int doSync(int fd, const char* kind, int (*call)(int)) {
    struct stat st {};
    if (!shim().ready || fstat(fd, &st) != 0)
        return call(fd);
    std::string path = fdPath(fd);
    if (!watched(path))
        return call(fd);
    Op op(S_ISDIR(st.st_mode) ? "dirsync" : kind);
    int result = call(fd);
    op.record(result == 0, &st, path);
    return result;
}

int doNamed(const char* kind, const std::string& from, const std::string& to,
            const std::function<int()>& call) {
    if (!shim().ready || !(watched(from) || (!to.empty() && watched(to))))
        return call();
    struct stat st {};
    bool known = lstat(from.c_str(), &st) == 0;
    Op op(kind);
    int result = call();
    if (std::string(kind) == "mkdir" && result == 0)
        known = lstat(from.c_str(), &st) == 0;
    op.record(result == 0, known ? &st : nullptr, from, to);
    return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return doOpen(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return doOpen(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int creat(const char* path, mode_t mode) {
    return doOpen(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) __attribute__((alias("creat")));

ssize_t write(int fd, const void* data, size_t size) {
    static auto call = real<WriteFn>("write");
    return doWrite(fd, data, size, 0, false, [&] { return call(fd, data, size); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto call = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return doWrite(fd, data, size, offset, true, [&] { return call(fd, data, size, offset); });
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto call = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    std::string joined;
    for (int i = 0; i < count; ++i) {
        joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    return doWrite(fd, joined.data(), joined.size(), 0, false,
                   [&] { return call(fd, iov, count); });
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    static auto call = real<ssize_t (*)(int, const void*, size_t, int)>("send");
    return doWrite(fd, data, size, 0, false, [&] { return call(fd, data, size, flags); });
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t length) {
    static auto call =
        real<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>(
            "sendto");
    return doWrite(fd, data, size, 0, false,
                   [&] { return call(fd, data, size, flags, to, length); });
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static auto call = real<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    std::string joined;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        joined.append(static_cast<const char*>(message->msg_iov[i].iov_base),
                      message->msg_iov[i].iov_len);
    }
    return doWrite(fd, joined.data(), joined.size(), 0, false,
                   [&] { return call(fd, message, flags); });
}

int fsync(int fd) {
    static auto call = real<int (*)(int)>("fsync");
    return doSync(fd, "fsync", call);
}

int fdatasync(int fd) {
    static auto call = real<int (*)(int)>("fdatasync");
    return doSync(fd, "dsync", call);
}

int ftruncate(int fd, off_t length) {
    static auto call = real<int (*)(int, off_t)>("ftruncate");
    struct stat st {};
    if (!shim().ready || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return call(fd, length);
    std::string path = fdPath(fd);
    if (!watched(path))
        return call(fd, length);
    Op op("resize");
    int result = call(fd, length);
    op.record(result == 0, &st, path, "", length);
    return result;
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int truncate(const char* path, off_t length) {
    static auto call = real<int (*)(const char*, off_t)>("truncate");
    std::string full = absolute(AT_FDCWD, path);
    struct stat st {};
    if (!shim().ready || !watched(full) || lstat(full.c_str(), &st) != 0) {
        return call(path, length);
    }
    Op op("resize");
    int result = call(path, length);
    op.record(result == 0, &st, full, "", length);
    return result;
}
int truncate64(const char* path, off_t length) __attribute__((alias("truncate")));

int rename(const char* from, const char* to) {
    static auto call = real<int (*)(const char*, const char*)>("rename");
    return doNamed("rename", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to),
                   [&] { return call(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static auto call = real<int (*)(int, const char*, int, const char*)>("renameat");
    return doNamed("rename", absolute(fromDir, from), absolute(toDir, to),
                   [&] { return call(fromDir, from, toDir, to); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static auto call = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return doNamed("rename", absolute(fromDir, from), absolute(toDir, to),
                   [&] { return call(fromDir, from, toDir, to, flags); });
}

int link(const char* from, const char* to) {
    static auto call = real<int (*)(const char*, const char*)>("link");
    return doNamed("link", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to),
                   [&] { return call(from, to); });
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static auto call = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return doNamed("link", absolute(fromDir, from), absolute(toDir, to),
                   [&] { return call(fromDir, from, toDir, to, flags); });
}

int unlink(const char* path) {
    static auto call = real<int (*)(const char*)>("unlink");
    return doNamed("unlink", absolute(AT_FDCWD, path), "", [&] { return call(path); });
}

int rmdir(const char* path) {
    static auto call = real<int (*)(const char*)>("rmdir");
    return doNamed("rmdir", absolute(AT_FDCWD, path), "", [&] { return call(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
    static auto call = real<int (*)(int, const char*, int)>("unlinkat");
    return doNamed((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", absolute(dirfd, path), "",
                   [&] { return call(dirfd, path, flags); });
}

int mkdir(const char* path, mode_t mode) {
    static auto call = real<int (*)(const char*, mode_t)>("mkdir");
    return doNamed("mkdir", absolute(AT_FDCWD, path), "", [&] { return call(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    static auto call = real<int (*)(int, const char*, mode_t)>("mkdirat");
    return doNamed("mkdir", absolute(dirfd, path), "", [&] { return call(dirfd, path, mode); });
}

}  // extern "C"
