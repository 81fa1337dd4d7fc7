// The crash explorer's preload shim: loaded into the client with LD_PRELOAD,
// it records every operation that changes durable state under the explored
// directories, and every send to the gateway, one line each in a trace file;
// it kills the process (SIGKILL, itself) just BEFORE a chosen operation, so
// that operation never happens; and it plays disk faults (a full disk, a file
// that cannot be written) while the harness asks for them.
//
// Environment:
//   QM_CRASH_TRACE  trace file, appended to (one line per operation attempted)
//   QM_CRASH_DIRS   colon-separated absolute directories; only paths under
//                   them are operations (the log and the gateway's files are not)
//   QM_CRASH_PORTS  comma-separated loopback ports of the gateway
//   QM_CRASH_AT     kill before the operation of this number (1-based, counted
//                   in this process); 0 or unset: never
//   QM_CRASH_AT_OP  kill before the first operation of this kind (e.g. "send"),
//                   or "<kind> <suffix>": of this kind on a path ending so
//   QM_CRASH_FAULTS a file the harness writes while the client runs; read
//                   again whenever it changes. Lines:
//                     full <bytes>   the disk holds that many more bytes: a
//                                    write past a file's end takes what fits
//                                    and then fails (ENOSPC), as do making a
//                                    directory and extending a file; an
//                                    empty file can still be made
//                     inodes         no file or directory can be made (ENOSPC)
//                     deny <text>    creating, opening for writing, writing,
//                                    renaming, linking or removing a name
//                                    holding <text> fails (EACCES)
//                   No file, or an empty one: no fault.
//
// Operations are numbered when attempted, failed ones included (their line
// says "err"), so that a number means the same attempt in the recording and
// in the run killed there. Only the main thread's operations are numbered:
// another thread's (the lease renewals, every few seconds) come when the
// clock says, and are recorded with the number 0, never a kill point.
// Trace line, tab-separated:
//   n  pid  ok|err|kill|mark  kind  dev  ino  path  path2  offset  hex-bytes
// kinds: create mkdir write trunc resize fsync dsync dirsync rename link
// unlink rmdir send. dev/ino: the file's (for rename/link/unlink, the name's
// before the call; for fsync, the synced file or directory; for send, 0 and
// the port). "kill": the operation the process was killed before (it never
// happened). "mark ready": the client told its service manager it is ready
// (start-up, and the roll-forward with it, is over); n is the number of
// operations before it.
// Only the calls the client makes through the C library are seen; that is
// every file and socket call it makes (no stdio on its durable files).
#include <dlfcn.h>
#include <errno.h>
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
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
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
using ReadFn = ssize_t (*)(int, void*, size_t);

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
    // Faults, as the harness's file says now.
    std::string faults;
    struct stat faultsSeen {};
    bool full = false;
    long long room = 0;  // bytes the full disk still takes
    bool noInodes = false;
    std::vector<std::string> denied;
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
        if (const char* faults = getenv("QM_CRASH_FAULTS"))
            s->faults = faults;
        s->ready = true;
        return s;
    }();
    return *instance;
}

bool mainThread() {
    return syscall(SYS_gettid) == getpid();
}

// Reads the faults file again when it changed. Called with the lock held.
void refreshFaults(Shim& s) {
    if (s.faults.empty())
        return;
    struct stat st {};
    if (stat(s.faults.c_str(), &st) != 0) {
        s.full = false;
        s.noInodes = false;
        s.denied.clear();
        s.faultsSeen = {};
        return;
    }
    if (st.st_ino == s.faultsSeen.st_ino && st.st_size == s.faultsSeen.st_size &&
        st.st_mtim.tv_sec == s.faultsSeen.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == s.faultsSeen.st_mtim.tv_nsec) {
        return;
    }
    s.faultsSeen = st;
    int fd = real<OpenFn>("open")(s.faults.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd >= 0) {
        char buffer[1024];
        ssize_t n;
        while ((n = real<ReadFn>("read")(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
    }
    const bool wasFull = s.full;
    s.full = false;
    s.noInodes = false;
    s.denied.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 5, "full ") == 0) {
            s.full = true;
            if (!wasFull)
                s.room = atoll(line.c_str() + 5);
        } else if (line == "inodes") {
            s.noInodes = true;
        } else if (line.compare(0, 5, "deny ") == 0 && line.size() > 5) {
            s.denied.push_back(line.substr(5));
        }
    }
}

// Whether the disk is full now (the faults file read again); `inode`: for
// a new file, which needs an inode and no block.
bool diskFull(bool inode = false) {
    Shim& s = shim();
    pthread_mutex_lock(&s.lock);
    refreshFaults(s);
    bool full = inode ? s.noInodes : s.full || s.noInodes;
    pthread_mutex_unlock(&s.lock);
    return full;
}

// How many of `size` bytes written at `offset` into a file of `length` bytes
// the disk takes: all but for a full disk, where what lies within the file
// always fits and what extends it takes the room left.
size_t roomFor(size_t size, long long offset, long long length) {
    Shim& s = shim();
    pthread_mutex_lock(&s.lock);
    refreshFaults(s);
    size_t taken = size;
    if (s.full) {
        long long inside = offset < length ? length - offset : 0;
        if (inside >= static_cast<long long>(size)) {
            taken = size;
        } else {
            long long beyond = static_cast<long long>(size) - inside;
            long long fits = beyond < s.room ? beyond : s.room;
            s.room -= fits;
            taken = static_cast<size_t>(inside + fits);
        }
    }
    pthread_mutex_unlock(&s.lock);
    return taken;
}

// Whether changing `path` is denied now.
bool denied(const std::string& path) {
    if (path.empty())
        return false;
    Shim& s = shim();
    pthread_mutex_lock(&s.lock);
    refreshFaults(s);
    bool no = false;
    std::string name = std::filesystem::path(path).filename().string();
    for (const std::string& text : s.denied)
        no = no || name.find(text) != std::string::npos;
    pthread_mutex_unlock(&s.lock);
    return no;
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

std::string traceLine(long number, const char* result, const char* kind, const struct stat* st,
                      const std::string& path, const std::string& path2, long long offset,
                      const void* data, size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string line = std::to_string(number) + "\t" + std::to_string(getpid()) + "\t" + result +
                       "\t" + kind + "\t" + std::to_string(st != nullptr ? st->st_dev : 0) + "\t" +
                       std::to_string(st != nullptr ? st->st_ino : 0) + "\t" + path + "\t" + path2 +
                       "\t" + std::to_string(offset) + "\t";
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        line += hex[bytes[i] >> 4];
        line += hex[bytes[i] & 15];
    }
    line += "\n";
    return line;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether an operation is the one QM_CRASH_AT_OP names.
bool atChosenKind(const std::string& chosen, const char* kind, const std::string& path,
                  const std::string& path2) {
    if (chosen.empty())
        return false;
    const size_t blank = chosen.find(' ');
    if (chosen.compare(0, blank, kind) != 0 || (blank == std::string::npos) != (chosen == kind))
        return false;
    if (blank == std::string::npos)
        return true;
    const std::string suffix = chosen.substr(blank + 1);
    return endsWith(path, suffix) || (!path2.empty() && endsWith(path2, suffix));
}

// One operation: numbered, and possibly the crash point before it happens
// (the trace then says which operation was reached).
struct Op {
    const char* kind;
    long number = 0;
    Op(const char* k, const std::string& path = "", const std::string& path2 = "") : kind(k) {
        Shim& s = shim();
        pthread_mutex_lock(&s.lock);
        if (mainThread()) {
            number = ++s.count;
            if (number == s.crashAt || atChosenKind(s.crashAtKind, kind, path, path2)) {
                if (s.trace >= 0) {
                    std::string line =
                        traceLine(number, "kill", kind, nullptr, path, path2, 0, nullptr, 0);
                    s.write(s.trace, line.data(), line.size());
                }
                kill(getpid(), SIGKILL);
            }
        }
        pthread_mutex_unlock(&s.lock);
    }
    void record(bool ok, const struct stat* st, const std::string& path,
                const std::string& path2 = "", long long offset = 0, const void* data = nullptr,
                size_t size = 0) {
        Shim& s = shim();
        if (s.trace < 0)
            return;
        std::string line =
            traceLine(number, ok ? "ok" : "err", kind, st, path, path2, offset, data, size);
        pthread_mutex_lock(&s.lock);
        s.write(s.trace, line.data(), line.size());
        pthread_mutex_unlock(&s.lock);
    }
};

// The service manager told the client is ready: a mark in the trace.
void markReady(const void* data, size_t size, const struct sockaddr* to) {
    Shim& s = shim();
    if (!s.ready || s.trace < 0 || to == nullptr || to->sa_family != AF_UNIX || size < 7 ||
        memcmp(data, "READY=1", 7) != 0) {
        return;
    }
    pthread_mutex_lock(&s.lock);
    std::string line = traceLine(s.count, "mark", "ready", nullptr, "", "", 0, nullptr, 0);
    s.write(s.trace, line.data(), line.size());
    pthread_mutex_unlock(&s.lock);
}

int doOpen(int dirfd, const char* path, int flags, mode_t mode) {
    static auto realOpenat = real<OpenatFn>("openat");
    const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
    if (!shim().ready || ((flags & (O_CREAT | O_TRUNC)) == 0 && !writing)) {
        return realOpenat(dirfd, path, flags, mode);
    }
    std::string full = absolute(dirfd, path);
    if (!watched(full))
        return realOpenat(dirfd, path, flags, mode);
    struct stat before {};
    bool existed = lstat(full.c_str(), &before) == 0;
    if (existed && (flags & O_TRUNC) == 0) {
        if (denied(full)) {
            errno = EACCES;
            return -1;
        }
        return realOpenat(dirfd, path, flags, mode);
    }
    if (!existed && (flags & O_CREAT) == 0)
        return realOpenat(dirfd, path, flags, mode);
    Op op(existed ? "trunc" : "create", full);
    int fd = -1;
    int error = 0;
    if (denied(full)) {
        error = EACCES;
    } else if (!existed && diskFull(true)) {
        error = ENOSPC;
    } else {
        fd = realOpenat(dirfd, path, flags, mode);
        error = errno;
    }
    struct stat after {};
    bool ok = fd >= 0 && fstat(fd, &after) == 0;
    op.record(ok, ok ? &after : &before, full, "", 0);
    errno = error;
    return fd;
}

// A write to a regular file under the directories, or a send to the gateway.
// `call` writes the first n bytes it is given.
ssize_t doWrite(int fd, const void* data, size_t size, long long offset, bool positioned,
                const std::function<ssize_t(size_t)>& call) {
    Shim& s = shim();
    struct stat st {};
    if (!s.ready || fd == s.trace || fstat(fd, &st) != 0)
        return call(size);
    if (S_ISSOCK(st.st_mode)) {
        int port = gatewayPort(fd);
        if (port == 0)
            return call(size);
        Op op("send");
        ssize_t n = call(size);
        op.record(n >= 0, nullptr, "", "", port, data, n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
    if (!S_ISREG(st.st_mode))
        return call(size);
    std::string path = fdPath(fd);
    if (!watched(path))
        return call(size);
    Op op("write", path);
    if (!positioned) {
        int flags = fcntl(fd, F_GETFL);
        offset = (flags >= 0 && (flags & O_APPEND) != 0) ? st.st_size : lseek(fd, 0, SEEK_CUR);
    }
    ssize_t n = -1;
    int error = 0;
    size_t fits = size;
    if (denied(path)) {
        error = EACCES;
    } else if ((fits = roomFor(size, offset, st.st_size)) == 0 && size > 0) {
        error = ENOSPC;
    } else {
        n = call(fits);
        error = errno;
    }
    op.record(n >= 0, &st, path, "", offset, data, n > 0 ? static_cast<size_t>(n) : 0);
    errno = error;
    return n;
}

int doSync(int fd, const char* kind, int (*call)(int)) {
    struct stat st {};
    if (!shim().ready || fstat(fd, &st) != 0)
        return call(fd);
    std::string path = fdPath(fd);
    if (!watched(path))
        return call(fd);
    Op op(S_ISDIR(st.st_mode) ? "dirsync" : kind, path);
    int result = call(fd);
    op.record(result == 0, &st, path);
    return result;
}

// A change of a name. `grows`: it takes room a full disk does not have.
int doNamed(const char* kind, const std::string& from, const std::string& to, bool grows,
            const std::function<int()>& call) {
    if (!shim().ready || !(watched(from) || (!to.empty() && watched(to))))
        return call();
    struct stat st {};
    bool known = lstat(from.c_str(), &st) == 0;
    Op op(kind, from, to);
    int result = -1;
    int error = 0;
    if (denied(from) || denied(to)) {
        error = EACCES;
    } else if (grows && diskFull()) {
        error = ENOSPC;
    } else {
        result = call();
        error = errno;
    }
    if (std::string(kind) == "mkdir" && result == 0)
        known = lstat(from.c_str(), &st) == 0;
    op.record(result == 0, known ? &st : nullptr, from, to);
    errno = error;
    return result;
}

int doResize(int fd, const std::string& path, off_t length, const struct stat& st,
             const std::function<int()>& call) {
    Op op("resize", path);
    int result = -1;
    int error = 0;
    if (denied(path)) {
        error = EACCES;
    } else if (length > st.st_size && diskFull()) {
        error = ENOSPC;
    } else {
        result = call();
        error = errno;
    }
    (void)fd;
    op.record(result == 0, &st, path, "", length);
    errno = error;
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
    return doWrite(fd, data, size, 0, false, [&](size_t n) { return call(fd, data, n); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto call = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return doWrite(fd, data, size, offset, true,
                   [&](size_t n) { return call(fd, data, n, offset); });
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto call = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    static auto plain = real<WriteFn>("write");
    std::string joined;
    for (int i = 0; i < count; ++i) {
        joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    return doWrite(fd, joined.data(), joined.size(), 0, false, [&](size_t n) {
        return n == joined.size() ? call(fd, iov, count) : plain(fd, joined.data(), n);
    });
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    static auto call = real<ssize_t (*)(int, const void*, size_t, int)>("send");
    return doWrite(fd, data, size, 0, false, [&](size_t n) { return call(fd, data, n, flags); });
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t length) {
    static auto call =
        real<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>(
            "sendto");
    markReady(data, size, to);
    return doWrite(fd, data, size, 0, false,
                   [&](size_t n) { return call(fd, data, n, flags, to, length); });
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static auto call = real<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    std::string joined;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        joined.append(static_cast<const char*>(message->msg_iov[i].iov_base),
                      message->msg_iov[i].iov_len);
    }
    markReady(joined.data(), joined.size(), static_cast<const struct sockaddr*>(message->msg_name));
    return doWrite(fd, joined.data(), joined.size(), 0, false,
                   [&](size_t) { return call(fd, message, flags); });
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
    return doResize(fd, path, length, st, [&] { return call(fd, length); });
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int truncate(const char* path, off_t length) {
    static auto call = real<int (*)(const char*, off_t)>("truncate");
    std::string full = absolute(AT_FDCWD, path);
    struct stat st {};
    if (!shim().ready || !watched(full) || lstat(full.c_str(), &st) != 0) {
        return call(path, length);
    }
    return doResize(-1, full, length, st, [&] { return call(path, length); });
}
int truncate64(const char* path, off_t length) __attribute__((alias("truncate")));

int rename(const char* from, const char* to) {
    static auto call = real<int (*)(const char*, const char*)>("rename");
    return doNamed("rename", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to), false,
                   [&] { return call(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static auto call = real<int (*)(int, const char*, int, const char*)>("renameat");
    return doNamed("rename", absolute(fromDir, from), absolute(toDir, to), false,
                   [&] { return call(fromDir, from, toDir, to); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static auto call = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return doNamed("rename", absolute(fromDir, from), absolute(toDir, to), false,
                   [&] { return call(fromDir, from, toDir, to, flags); });
}

int link(const char* from, const char* to) {
    static auto call = real<int (*)(const char*, const char*)>("link");
    return doNamed("link", absolute(AT_FDCWD, from), absolute(AT_FDCWD, to), true,
                   [&] { return call(from, to); });
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static auto call = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return doNamed("link", absolute(fromDir, from), absolute(toDir, to), true,
                   [&] { return call(fromDir, from, toDir, to, flags); });
}

int unlink(const char* path) {
    static auto call = real<int (*)(const char*)>("unlink");
    return doNamed("unlink", absolute(AT_FDCWD, path), "", false, [&] { return call(path); });
}

int rmdir(const char* path) {
    static auto call = real<int (*)(const char*)>("rmdir");
    return doNamed("rmdir", absolute(AT_FDCWD, path), "", false, [&] { return call(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
    static auto call = real<int (*)(int, const char*, int)>("unlinkat");
    return doNamed((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", absolute(dirfd, path), "",
                   false, [&] { return call(dirfd, path, flags); });
}

int mkdir(const char* path, mode_t mode) {
    static auto call = real<int (*)(const char*, mode_t)>("mkdir");
    return doNamed("mkdir", absolute(AT_FDCWD, path), "", true, [&] { return call(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    static auto call = real<int (*)(int, const char*, mode_t)>("mkdirat");
    return doNamed("mkdir", absolute(dirfd, path), "", true,
                   [&] { return call(dirfd, path, mode); });
}

}  // extern "C"
