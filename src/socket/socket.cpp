// Gateway connection module, on Windows Sockets or POSIX sockets through
// socket_io.h.
//
// Owns the per-process module state: the handle table, the server-side set
// (listening sockets and the connections accepted on them, single-threaded
// mode only), the ready set filled by SOCKET_Select, the mode flags and the
// time-outs.
//
// Invariants:
// - A table entry's descriptor is kFree (-1) when the entry is free, kTaken
//   while an allocation holds it and has not yet stored the socket, and the
//   open socket's descriptor otherwise. Descriptor 0 is a valid socket on
//   POSIX (stdin may be closed), so "taken" has its own negative mark.
// - Before SOCKET_Init every entry is taken, so no open can allocate one.
// - Every descriptor the module creates is non-blocking except listening
//   sockets (an accept waits for its client by design); every wait on a
//   connection goes through a wait with a steady_clock deadline, so no peer can
//   hold a caller longer than the connect or answer time-out.
// - Nothing is sent with SIGPIPE: a peer that closed makes a send fail, it
//   never kills the process.
// - Windows Sockets runs from SOCKET_Init to SOCKET_Exit.
// Byte moving and names live beside it (socket_parts.h).
#include "socket/socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "log/log.h"
#include "socket/named_mutex.h"
#include "socket/socket_internal.h"
#include "socket/socket_io.h"
#include "socket/socket_parts.h"

namespace {

using Clock = sockio::Clock;
using sockio::Ready;
using namespace sockparts;
using std::chrono::milliseconds;

constexpr int kHandleCount = 256;
constexpr int kFree = -1;
constexpr int kTaken = -2;
constexpr short kRoleConnection = 0;
constexpr short kRoleListening = 1;
constexpr int kSetCapacity = 64;
constexpr int kListenBacklog = 256;
constexpr const char* kDefaultMutexName = "trxsock.mutex";
constexpr milliseconds kMutexWait{1000};
constexpr int kDefaultConnectTimeoutMs = 5000;
constexpr int kDefaultAnswerTimeoutMs = 30000;

struct Entry {
    std::atomic<int> descriptor{kTaken};
    std::atomic<short> role{kRoleConnection};
};

// The descriptors a server waits on: listening sockets and the connections
// accepted on them, at most kSetCapacity (a further one is not watched).
struct DescriptorSet {
    int count = 0;
    std::array<int, kSetCapacity> members{};

    bool Contains(int fd) const { return std::find(begin(), end(), fd) != end(); }
    bool Add(int fd) {
        if (count >= kSetCapacity) {
            return false;
        }
        members[static_cast<size_t>(count++)] = fd;
        return true;
    }
    void Remove(int fd) {
        auto* at = std::find(begin(), end(), fd);
        if (at != end()) {
            std::copy(at + 1, end(), at);
            --count;
        }
    }
    void Clear() { count = 0; }
    const int* begin() const { return members.data(); }
    const int* end() const { return members.data() + count; }
    int* begin() { return members.data(); }
    int* end() { return members.data() + count; }
};

struct SocketModule {
    std::array<Entry, kHandleCount> table;
    DescriptorSet serverSet;
    DescriptorSet readySet;
    bool started = false;
    bool multithreaded = false;
    std::string mutexName = kDefaultMutexName;
    std::atomic<int> connectTimeoutMs{kDefaultConnectTimeoutMs};
    std::atomic<int> answerTimeoutMs{kDefaultAnswerTimeoutMs};
    SocketResolver resolver = nullptr;  // null: getaddrinfo
};

SocketModule module;

// ---- handle table --------------------------------------------------------

bool validId(int id) {
    return id >= 0 && id < kHandleCount;
}

int descriptorOf(int id) {
    return validId(id) ? module.table[id].descriptor.load() : kFree;
}

void HANDLE_Init() {
    for (Entry& entry : module.table) {
        entry.descriptor = kFree;
        entry.role = kRoleConnection;
    }
}

int HANDLE_Get() {
    for (int id = 0; id < kHandleCount; ++id) {
        int expected = kFree;
        if (module.table[id].descriptor.compare_exchange_strong(expected, kTaken)) {
            return id;
        }
    }
    return -1;
}

int HANDLE_Free(int id) {
    module.table[id].role = kRoleConnection;
    module.table[id].descriptor = kFree;
    return id;
}

// Closes every socket still held by the table: ending the module ends its
// connections, as the end of Windows Sockets does, and leaks no descriptor.
void closeAllHandles() {
    for (Entry& entry : module.table) {
        const int fd = entry.descriptor.exchange(kFree);
        if (fd >= 0) {
            sockio::Close(fd);
        }
        entry.role = kRoleConnection;
    }
}

// ---- named mutex protocol (multithreaded mode) ---------------------------

enum class MutexUser { Open, Accept, Close };

void logReleased(MutexUser user, int id) {
    switch (user) {
        case MutexUser::Open:
            LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_Open libere el Mutex HandleId=[%d]", id);
            break;
        case MutexUser::Accept:
            LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_Open libere el Mutex ClientId=[%d]", id);
            break;
        case MutexUser::Close:
            LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_Close libere el Mutex, free HandleId=[%d]", id);
            break;
    }
}

// Runs a table operation under "trxsock.mutex"; returns the id the operation
// returned, or -1 when the lock could not be opened or taken in time.
template <class Operation>
int underNamedMutex(MutexUser user, Operation operation) {
    const char* prefix = user == MutexUser::Close ? "SOCKET_Close" : "SOCKET_Open";
    NamedMutex mutex(module.mutexName.c_str());
    if (!mutex.IsOpen()) {
        LOG_Write(LOG_SOCKET_ERROR, "%s OpenMutex", prefix);
        return -1;
    }
    LOG_Write(LOG_SOCKET_DEBUG, "%s OpenMutex OK", prefix);
    int id = -1;
    const NamedMutex::Wait wait = mutex.Lock(kMutexWait);
    if (wait == NamedMutex::Wait::Acquired || wait == NamedMutex::Wait::AcquiredAbandoned) {
        if (wait == NamedMutex::Wait::AcquiredAbandoned) {
            LOG_Write(LOG_SOCKET_INFO, "%s Mutex abandonado por un proceso terminado, recuperado", prefix);
        }
        LOG_Write(LOG_SOCKET_DEBUG, "%s tengo el Mutex", prefix);
        id = operation();
    } else {
        LOG_Write(LOG_SOCKET_ERROR, "%s WaitForSingleObject", prefix);
    }
    mutex.Unlock();
    logReleased(user, id);
    return id;
}

int takeEntry(MutexUser user) {
    return module.multithreaded ? underNamedMutex(user, HANDLE_Get) : HANDLE_Get();
}

// A socket being set up: shut down and closed unless handed to the table.
class PendingSocket {
  public:
    explicit PendingSocket(int fd) : fd_(fd) {}
    ~PendingSocket() {
        if (fd_ >= 0) {
            if (inServerSet_) {
                module.serverSet.Remove(fd_);
            }
            sockio::Shutdown(fd_, 2);
            sockio::Close(fd_);
        }
    }
    PendingSocket(const PendingSocket&) = delete;
    PendingSocket& operator=(const PendingSocket&) = delete;

    int get() const { return fd_; }
    void markInServerSet() { inServerSet_ = true; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
    bool inServerSet_ = false;
};

enum class Connect { Connected, Failed, TimedOut };

Connect connectBounded(int fd, const sockaddr_in& address, int timeoutMs) {
    const Clock::time_point deadline = DeadlineIn(timeoutMs);
    switch (sockio::StartConnect(fd, address)) {
        case sockio::Connect::Connected:
            return Connect::Connected;
        case sockio::Connect::Failed:
            return Connect::Failed;
        case sockio::Connect::InProgress:
            break;
    }
    const Ready ready = WaitReady(fd, true, deadline);
    if (ready == Ready::TimedOut) {
        return Connect::TimedOut;
    }
    if (ready == Ready::Error || sockio::ConnectError(fd) != 0) {
        return Connect::Failed;
    }
    return Connect::Connected;
}

int openListening(const char* name) {
    const long port = ReadPort(name);
    if (port < 0 || port > 65535) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open puerto fuera de rango [%s]", name);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    // Without SOCKET_Init there are no sockets, as without Windows Sockets.
    const int fd = module.started ? sockio::NewStreamSocket(false) : -1;
    if (fd < 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open socket()");
        return -1;
    }
    PendingSocket pending(fd);
    // A server restarted at once gets its port back while the connections of
    // its previous run wait out TIME_WAIT; two listeners still cannot share it.
    sockio::PrepareListener(fd);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open bind()");
        return -1;
    }
    if (listen(fd, kListenBacklog) != 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open listen()");
        return -1;
    }
    if (!module.multithreaded && module.serverSet.Add(fd)) {
        pending.markInServerSet();
    }
    const int id = takeEntry(MutexUser::Open);
    if (id < 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open HANDLE_Get()");
        return -1;
    }
    module.table[id].role = kRoleListening;
    module.table[id].descriptor = pending.release();
    LOG_Write(LOG_SOCKET_INFO, "%s", "");
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Open Esperando conexiones en el port %ld ...", port);
    LOG_Write(LOG_SOCKET_INFO, "%s", "");
    return id;
}

int openClient(const char* name, const char* colon) {
    const std::string host(name, static_cast<size_t>(colon - name));
    if (host.empty()) {
        // Some resolvers take an empty name for this machine.
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open sin nombre de host [%s]", name);
        return -1;
    }
    const long port = ReadPort(colon + 1);
    if (port < 0 || port > 65535) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open puerto fuera de rango [%s]", name);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int code = ResolveHost(host, &address.sin_addr);
    if (code != 0) {
        LOG_Write(LOG_SOCKET_ERROR, "%s", ResolutionMessage(code));
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open resolviendo host [%s]", host.c_str());
        return -1;
    }

    const int fd = sockio::NewStreamSocket(true);
    if (fd < 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open socket()");
        return -1;
    }
    PendingSocket pending(fd);
    const int timeoutMs = module.connectTimeoutMs.load();
    switch (connectBounded(fd, address, timeoutMs)) {
        case Connect::Connected:
            break;
        case Connect::TimedOut:
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open connect()");
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open connect() tiempo de espera agotado Timeout=[%d]", timeoutMs);
            return -1;
        case Connect::Failed:
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open connect()");
            return -1;
    }
    const int id = takeEntry(MutexUser::Open);
    if (id < 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Open HANDLE_Get()");
        return -1;
    }
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Open Conectado");
    module.table[id].role = kRoleConnection;
    module.table[id].descriptor = pending.release();
    return id;
}

int acceptClient(int listening, int* length) {
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Receive es server");
    sockaddr_in peer{};
    const int fd = sockio::Accept(listening, &peer);
    if (fd < 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Receive accept()");
        return -1;
    }
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Receive accept OK Socket=[%d]", fd);
    PendingSocket pending(fd);
    if (!module.multithreaded && module.serverSet.Add(fd)) {
        pending.markInServerSet();
    }
    const int id = takeEntry(MutexUser::Accept);
    if (id < 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Receive HANDLE_Get()");
        return -1;
    }
    module.table[id].descriptor = pending.release();
    LOG_Write(LOG_SOCKET_INFO,
              "SOCKET_Receive Nueva conexion desde el cliente [%s] en el socket [%d] ClientId=[%d]",
              sockio::Dotted(peer.sin_addr).c_str(), fd, id);
    *length = 0;
    return id;
}

}  // namespace

// ---- what the other parts of the module read ---------------------------

int sockparts::AnswerTimeoutMs() {
    return module.answerTimeoutMs.load();
}

bool sockparts::Started() {
    return module.started;
}

SocketResolver sockparts::Resolver() {
    return module.resolver;
}

int sockparts::ConnectionDescriptor(int handle) {
    const int fd = descriptorOf(handle);
    return fd < 0 || module.table[handle].role == kRoleListening ? -1 : fd;
}

// ---- start and end -------------------------------------------------------

int SOCKET_Init(const char* options) {
    closeAllHandles();
    if (!sockio::Start()) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Init WSAStartup failed");
        module.started = false;
        return -1;
    }
    module.multithreaded = options != nullptr && strchr(options, 'T') != nullptr;
    // Only multithreaded mode ever waits for the lock, so only it depends on
    // being able to create it; the single-threaded client never needs it.
    if (module.multithreaded && !NamedMutex::Create(module.mutexName.c_str())) {
        LOG_Write(LOG_SOCKET_MUTEX_ERROR, "HANDLE_Init CreateMutex");
        module.multithreaded = false;
        return -1;
    }
    module.started = true;
    HANDLE_Init();
    module.serverSet.Clear();
    module.readySet.Clear();
    if (module.multithreaded) {
        LOG_Write(LOG_SOCKET_INFO, "SOCKET_Init multithreaded");
    }
    return 0;
}

int SOCKET_Exit() {
    closeAllHandles();
    HANDLE_Init();
    module.serverSet.Clear();
    module.readySet.Clear();
    module.started = false;
    sockio::Stop();
    return 0;
}

void SOCKET_UseMutexName(const char* name) {
    module.mutexName = name != nullptr ? name : kDefaultMutexName;
}

void SOCKET_UseResolver(SocketResolver resolver) {
    module.resolver = resolver;
}

void SOCKET_SetTimeouts(int connectTimeoutMs, int answerTimeoutMs) {
    module.connectTimeoutMs = connectTimeoutMs > 0 ? connectTimeoutMs : kDefaultConnectTimeoutMs;
    module.answerTimeoutMs = answerTimeoutMs > 0 ? answerTimeoutMs : kDefaultAnswerTimeoutMs;
}

// ---- open and close ------------------------------------------------------

int SOCKET_Open(const char* name) {
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Open Name=[%s]", name != nullptr ? name : "");
    if (name == nullptr || *name == '\0') {
        return -1;
    }
    const char* colon = strchr(name, ':');
    return colon != nullptr ? openClient(name, colon) : openListening(name);
}

namespace {

// Frees the entry of a handle whose socket was just closed: directly, or under
// the named mutex in multithreaded mode.
void freeClosedEntry(int handle) {
    if (!module.multithreaded) {
        HANDLE_Free(handle);
        return;
    }
    // The descriptor is closed now and its number may be reused by the next
    // socket: an entry that stays taken must not point at it any more.
    module.table[handle].descriptor = kTaken;
    underNamedMutex(MutexUser::Close, [handle] { return HANDLE_Free(handle); });
}

}  // namespace

int SOCKET_Close(int handle, int how) {
    const int fd = descriptorOf(handle);
    LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_Close cerrando Id=[%d] Socket=[%d]", handle, fd);
    if (!validId(handle)) {
        return 0;
    }
    if (fd >= 0) {
        if (!module.multithreaded) {
            module.serverSet.Remove(fd);
        }
        sockio::Shutdown(fd, how);
        sockio::Close(fd);
    }
    freeClosedEntry(handle);
    return 0;
}

int SOCKET_Abort(int handle) {
    const int fd = descriptorOf(handle);
    if (fd < 0) {
        return -1;
    }
    if (!module.multithreaded) {
        module.serverSet.Remove(fd);
    }
    sockio::Abort(fd);
    freeClosedEntry(handle);
    return 0;
}

// ---- send and receive ----------------------------------------------------

int SOCKET_Send(int handle, const void* data, int* length) {
    const int fd = descriptorOf(handle);
    if (fd < 0 || data == nullptr || *length <= 0) {
        *length = 0;
        return -1;
    }
    int sent = 0;
    const Outcome outcome = SendAll(fd, static_cast<const char*>(data), *length,
                                    DeadlineIn(module.answerTimeoutMs.load()), &sent);
    *length = sent;
    if (outcome == Outcome::Done) {
        return 0;
    }
    LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Send enviando");
    if (outcome == Outcome::TimedOut) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Send tiempo de espera agotado Socket=[%d]", fd);
    }
    return -1;
}

int SOCKET_Receive(int handle, void* buffer, int capacity, int* length) {
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Receive Entry");
    *length = 0;
    const int fd = descriptorOf(handle);
    if (fd >= 0 && module.table[handle].role == kRoleListening) {
        return acceptClient(fd, length);
    }
    if (fd < 0 || buffer == nullptr || capacity <= 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Receive recv");
        return -1;
    }
    size_t received = 0;
    switch (ReceiveSome(fd, static_cast<char*>(buffer), static_cast<size_t>(capacity),
                        DeadlineIn(module.answerTimeoutMs.load()), &received)) {
        case Outcome::Done:
            break;
        case Outcome::Closed:
            LOG_Write(LOG_SOCKET_INFO, "SOCKET_Receive socket %d hung up", fd);
            return -1;
        case Outcome::TimedOut:
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Receive tiempo de espera agotado Socket=[%d]", fd);
            return -1;
        case Outcome::Failed:
            LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Receive recv");
            return -1;
    }
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Receive recibio OK HandleId=[%d] Socket=[%d] Len=[%d]", handle, fd,
              static_cast<int>(received));
    *length = static_cast<int>(received);
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_Receive Exit");
    return 0;
}

// ---- connectivity test, options, server wait -----------------------------

short SOCKET_TestConnection(const char* name) {
    LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_TestConnection Entry TestHost=[%s]", name != nullptr ? name : "");
    const int handle = SOCKET_Open(name);
    if (handle < 0) {
        LOG_Write(LOG_ERROR, "SOCKET_TestConnection conectandose a [%s]", name != nullptr ? name : "");
        LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_TestConnection Exit Retorna %s", "FALSE");
        return 0;
    }
    LOG_Write(LOG_DEBUG, "SOCKET_TestConnection conectado a [%s] OK", name);
    SOCKET_Close(handle, 2);
    LOG_Write(LOG_SOCKET_DEBUG, "SOCKET_TestConnection Exit Retorna %s", "TRUE");
    return 1;
}

int SOCKET_SetOption(int handle, int level) {
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_SetOption Entry");
    const int fd = descriptorOf(handle);
    int result = 0;
    if (level == 0 && !sockio::SetFlag(fd, SOL_SOCKET, SO_REUSEADDR)) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_SetOption seteando opcion de reuso en socket [%d]", fd);
        result = -1;
    }
    if ((level == 0 || level == 1) && !sockio::SetFlag(fd, SOL_SOCKET, SO_KEEPALIVE)) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_SetOption seteando opcion keepalive en socket [%d]", fd);
        result = -1;
    }
    if (level >= 0 && level <= 2 && !sockio::SetFlag(fd, IPPROTO_TCP, TCP_NODELAY)) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_SetOption seteando opcion nodelay en socket [%d]", fd);
        result = -1;
    }
    LOG_Write(LOG_SOCKET_INFO, "SOCKET_SetOption Exit");
    return result;
}

int SOCKET_Select() {
    // An empty set would wait for ever, so it is refused.
    DescriptorSet& ready = module.readySet;
    ready.Clear();
    const int count = module.serverSet.count;
    if (count == 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Select select()");
        return -1;
    }
    std::array<bool, kSetCapacity> isReady{};
    LOG_Flush();
    if (sockio::WaitReadable(module.serverSet.members.data(), count, isReady.data()) != 0) {
        LOG_Write(LOG_SOCKET_ERROR, "SOCKET_Select select()");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (isReady[static_cast<size_t>(i)]) {
            ready.Add(module.serverSet.members[static_cast<size_t>(i)]);
        }
    }
    return 0;
}

short SOCKET_IsSet(int handle) {
    const int fd = descriptorOf(handle);
    return fd >= 0 && module.readySet.Contains(fd) ? 1 : 0;
}

int SOCKET_LocalPort(int handle) {
    const int fd = descriptorOf(handle);
    if (fd < 0) {
        return -1;
    }
    return sockio::LocalPort(fd);
}
