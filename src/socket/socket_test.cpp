// The connection module against peers on 127.0.0.1, with the log read back.
#include "socket/socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "socket/named_mutex.h"
#include "socket/socket_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef _WIN32
// The test's own sockets must outlive SOCKET_Exit, which ends the module's
// use of Windows Sockets: the tests hold a use of their own.
class WinsockForTests : public ::testing::Environment {
  public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};
// Only the registration at static initialisation matters, hence maybe_unused. GoogleTest owns the
// object from then on, runs its SetUp before the first test and deletes it at the end.
[[maybe_unused]] ::testing::Environment* const winsock =
    ::testing::AddGlobalTestEnvironment(new WinsockForTests);

int closeSocket(int fd) {
    return closesocket(static_cast<SOCKET>(fd));
}
int pollSockets(pollfd* fds, unsigned long count, int timeoutMs) {
    return WSAPoll(fds, count, timeoutMs);
}
constexpr int kNoSignal = 0;
// Nothing to read yet: -1 (and the socket stays as it was).
int receiveNow(int fd, char* byte) {
    u_long pending = 0;
    // Zero pending bytes can mean an idle connection or one the peer closed. The poll tells them
    // apart: a closed one is ready, so the recv below returns 0 without blocking.
    if (ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &pending) != 0 || pending == 0) {
        pollfd watched{static_cast<SOCKET>(fd), POLLIN, 0};
        if (WSAPoll(&watched, 1, 0) == 0) {
            return -1;
        }
    }
    return recv(static_cast<SOCKET>(fd), byte, 1, 0);
}
#else
int closeSocket(int fd) {
    return close(fd);
}
int pollSockets(pollfd* fds, nfds_t count, int timeoutMs) {
    return poll(fds, count, timeoutMs);
}
constexpr int kNoSignal = MSG_NOSIGNAL;
// Gives -1 when nothing has arrived, 0 when the peer closed and 1 when a byte was there; that byte
// is consumed.
int receiveNow(int fd, char* byte) {
    return static_cast<int>(recv(fd, byte, 1, MSG_DONTWAIT));
}
#endif

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Owns one descriptor and closes it on destruction; -1 means it holds none. It can be moved but
// not copied, so no descriptor is closed twice.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            closeSocket(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // The old descriptor moves into the right-hand side and is closed when that dies, so
        // `clients[2] = Fd()` closes that client by the end of the statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // The caller takes over closing the descriptor; this object is left with -1.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// A plain listening socket on 127.0.0.1 at a port the system chose.
class Peer {
  public:
    explicit Peer(int backlog = 16) : fd_(static_cast<int>(socket(AF_INET, SOCK_STREAM, 0))) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `address` is still 0 here, which makes the system choose a free one;
        // getsockname below reads back which.
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(fd_.get(), backlog), 0);
        socklen_t size = sizeof(address);
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }
    std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits up to 2 s for the next connection.
    Fd Accept() const {
        pollfd watched{};
        watched.fd = fd_.get();
        watched.events = POLLIN;
        if (pollSockets(&watched, 1, 2000) != 1) {
            // An Fd holding -1 tells the caller that nobody connected, so a test fails instead of
            // hanging in accept.
            return Fd();
        }
        return Fd(static_cast<int>(accept(fd_.get(), nullptr, nullptr)));
    }

  private:
    Fd fd_;
    int port_ = 0;
};

// A port nothing listens on right now (bound, read back, released).
int freePort() {
    // The probe closes its socket on return. The port is only likely to stay free, since nothing
    // reserves it until the caller binds it.
    Peer probe;
    return probe.port();
}

Fd connectTo(int port) {
    Fd fd(static_cast<int>(socket(AF_INET, SOCK_STREAM, 0)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listener's backlog, so this returns before the
    // module has accepted the connection.
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

void sendText(int fd, const std::string& text) {
    // A failed ASSERT leaves only this helper, not the test that called it; the macro also
    // requires the helper to return void.
    ASSERT_EQ(send(fd, text.data(), static_cast<int>(text.size()), kNoSignal),
              static_cast<int>(text.size()));
}

// A gateway packet: big-endian length of what follows, type 1, tag "GW01".
std::string packet(const std::string& tran) {
    // The six bytes are the type and the tag; the four length bytes are not counted. A `tran` of
    // 6000 characters announces 6006 and makes a packet of 6010 bytes.
    const uint32_t length = static_cast<uint32_t>(tran.size() + 6);
    std::string bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    // The explicit size is needed because the first byte is zero: built from the bare literal, the
    // string would be empty.
    return bytes + std::string("\0\1GW01", 6) + tran;
}

int openDescriptors() {
#ifdef _WIN32
    // -1 where the count is not kept (Wine answers 0).
    DWORD handles = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &handles) || handles == 0) {
        return -1;
    }
    return static_cast<int>(handles);
#else
    // The count includes ".", ".." and the descriptor opendir itself uses, so it is meaningful
    // only as a difference between two calls.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
#endif
}

struct LogLine {
    std::string level;
    std::string message;
};

// Gives each test its own log file in a fresh directory and a started module with time-outs of two
// seconds. The log is the tests' view of what the module did beyond its return values.
class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quelmarin-socket-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        LOG_Open(0, 80, (dir_ + "/log,0,80").c_str());
        SOCKET_SetTimeouts(2000, 2000);
        ASSERT_EQ(SOCKET_Init(nullptr), 0);
    }
    void TearDown() override {
        // The module stops before the log closes, so whatever it logs on the way out still has a
        // log to go to.
        SOCKET_Exit();
        // The time-outs are process-wide, so the defaults are restored or a test's short values
        // would carry over.
        SOCKET_SetTimeouts(0, 0);
        LOG_Close();
        unlink((dir_ + "/log").c_str());
        // rmdir removes only an empty directory, hence the log file goes first.
        rmdir(dir_.c_str());
    }

    std::vector<LogLine> Log() const {
        // Lines may still be gathered in memory; without the flush the file read below could lack
        // the latest ones.
        LOG_Flush();
        std::ifstream in(dir_ + "/log");
        std::vector<LogLine> lines;
        for (std::string line; std::getline(in, line);) {
            const size_t first = line.find('\t');
            const size_t second = line.find('\t', first + 1);
            // The text before the first tab is skipped, the level lies between the first two tabs,
            // and the message is the rest, later tabs included. A line without tabs comes back
            // whole in both fields.
            lines.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
        }
        return lines;
    }
    bool Logged(const std::string& level, const std::string& message) const {
        for (const LogLine& line : Log()) {
            // Compares the whole message and looks through the log from the start of the test, so
            // it cannot tell a new line from an earlier identical one.
            if (line.level == level && line.message == message) {
                return true;
            }
        }
        return false;
    }
    // Index of the first line with this message, or -1.
    int LogIndex(const std::string& message) const {
        const std::vector<LogLine> lines = Log();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].message == message) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::string dir_;
};

TEST_F(SocketTest, LowestFreeIdIsReusedFirst) {
    Peer peer;
    const int a = SOCKET_Open(peer.name().c_str());
    const int b = SOCKET_Open(peer.name().c_str());
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(SOCKET_Close(a, 2), 0);
    // Id 1 is still taken and 0 was just freed, so the answer is 0 and not the next unused id, 2.
    EXPECT_EQ(SOCKET_Open(peer.name().c_str()), 0);
    EXPECT_TRUE(Logged("INFO", "SOCKET_Open Conectado"));
}

TEST_F(SocketTest, FullTableShutsTheNewConnectionDownAndExitClosesEverything) {
    // Counted before the peer exists, so its listening socket is the one extra descriptor expected
    // at the end.
    const int before = openDescriptors();
    // Nothing is accepted until all 257 connections have been made, so the backlog has to hold
    // them all.
    Peer peer(512);
    for (int id = 0; id < 256; ++id) {
        ASSERT_EQ(SOCKET_Open(peer.name().c_str()), id);
    }
    EXPECT_EQ(SOCKET_Open(peer.name().c_str()), -1);
    EXPECT_TRUE(Logged("ERROR", "SOCKET_Open HANDLE_Get()"));

    // The 257th connection was made, then shut down: its server side reads
    // the end at once, while the ones in the table stay open.
    std::vector<Fd> accepted;
    for (int i = 0; i < 257; ++i) {
        // Connections made one after another are accepted in that order, so index 0 belongs to
        // handle 0 and index 256 to the refused open.
        accepted.push_back(peer.Accept());
        ASSERT_GE(accepted.back().get(), 0);
    }
    char byte;
    EXPECT_EQ(recv(accepted[256].get(), &byte, 1, 0), 0);
    // -1 means nothing to read and no end of stream: handle 0 is still connected although the
    // table overflowed.
    EXPECT_EQ(receiveNow(accepted[0].get(), &byte), -1);

    SOCKET_Exit();
    EXPECT_EQ(recv(accepted[0].get(), &byte, 1, 0), 0);
    // The test's own server ends must be closed before counting, or they would show up as
    // leftovers.
    accepted.clear();
    if (before >= 0) {
        EXPECT_EQ(openDescriptors(), before + 1);  // the peer's listening socket
    }
}

TEST_F(SocketTest, ClientNamesAreReadLikeTheGatewayAddressSetting) {
    Peer peer;
    const std::string port = std::to_string(peer.port());
    struct Case {
        std::string name;
        bool connects;
        const char* failureLine;
    };
    // The port is read as atoi would: leading blanks are skipped and reading stops at the first
    // other character. No digits at all give port 0, which passes the range check and fails in
    // connect, while -1 and the twenty-digit number are refused as out of range.
    const Case cases[] = {
        {"127.0.0.1:" + port + ",127.0.0.1:1", true, nullptr},
        {"127.0.0.1:" + port + "abc", true, nullptr},
        {"127.0.0.1: " + port, true, nullptr},
        {"127.0.0.1:", false, "SOCKET_Open connect()"},
        {"127.0.0.1:99999999999999999999", false, "SOCKET_Open puerto fuera de rango [%s]"},
        {"127.0.0.1:-1", false, "SOCKET_Open puerto fuera de rango [%s]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int handle = SOCKET_Open(c.name.c_str());
        if (c.connects) {
            ASSERT_GE(handle, 0);
            // Accepting here shows that the name led to this peer, and takes the connection off
            // the queue so that the next case meets its own.
            EXPECT_GE(peer.Accept().get(), 0);
            SOCKET_Close(handle, 2);
        } else {
            EXPECT_EQ(handle, -1);
            std::string line = c.failureLine;
            const size_t at = line.find("%s");
            if (at != std::string::npos) {
                // The expected line carries the name as the caller gave it, not the port read from
                // it.
                line.replace(at, 2, c.name);
            }
            EXPECT_TRUE(Logged("ERROR", line));
        }
    }
    EXPECT_EQ(SOCKET_Open(nullptr), -1);
    EXPECT_EQ(SOCKET_Open(""), -1);
}

TEST_F(SocketTest, PortOnlyNameListensOnAllInterfaces) {
    const int port = freePort();
    // No ":" makes this a listening name; the letters after the digits and the part after the
    // comma must not change the port.
    const std::string name = std::to_string(port) + "abc,ignored";
    const int listening = SOCKET_Open(name.c_str());
    ASSERT_EQ(listening, 0);

    const std::vector<LogLine> lines = Log();
    const int waiting =
        LogIndex("SOCKET_Open Esperando conexiones en el port " + std::to_string(port) + " ...");
    // Must be above 0, and a line must follow, because the neighbours on both sides are read
    // below.
    ASSERT_GT(waiting, 0);
    ASSERT_LT(waiting + 1, static_cast<int>(lines.size()));
    for (int i : {waiting - 1, waiting, waiting + 1}) {
        EXPECT_EQ(lines[static_cast<size_t>(i)].level, "INFO");
    }
    // The announcement is framed by two empty INFO lines.
    EXPECT_EQ(lines[static_cast<size_t>(waiting - 1)].message, "");
    EXPECT_EQ(lines[static_cast<size_t>(waiting + 1)].message, "");

    // Bound to INADDR_ANY: the kernel lists it as 00000000:PORT listening (0A).
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    // The kernel's table shows ports as four upper-case hex digits: port 8080 would appear as
    // 1F90.
    snprintf(wanted, sizeof(wanted), "00000000:%04X 00000000:0000 0A", port);
    std::stringstream all;
    all << table.rdbuf();
    EXPECT_NE(all.str().find(wanted), std::string::npos);

    // Role 1: a receive on it accepts a client.
    Fd client = connectTo(port);
    int length = -1;
    char buffer[16];
    // The listener holds id 0, so the accepted client gets 1; no data is read, hence the length of
    // 0.
    EXPECT_EQ(SOCKET_Receive(listening, buffer, sizeof(buffer), &length), 1);
    EXPECT_EQ(length, 0);
}

TEST_F(SocketTest, ResolutionFailuresLogTheirRowThenTheHost) {
    const std::string longHost = std::string(300, 'a') + ".invalid";
    struct Case {
        std::string host;
        std::vector<std::string> rows;  // the resolver may answer either
    };
    const std::vector<Case> cases = {
        {"nohost.invalid",
         {"SOCKET_Open Authoritative Answer Host not found.",
          "SOCKET_Open Nonauthoritative Host not found, or server failure."}},
        // Longer than any DNS name: handed to the resolver whole, refused by it.
        {longHost,
         {"SOCKET_Open Authoritative Answer Host not found.",
          "SOCKET_Open Nonauthoritative Host not found, or server failure.",
          "SOCKET_Open error de winsock desconocido"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.substr(0, 20));
        EXPECT_EQ(SOCKET_Open((c.host + ":80").c_str()), -1);
        const int hostLine = LogIndex("SOCKET_Open resolviendo host [" + c.host + "]");
        // The row is logged directly before the line naming the host, so that line cannot be the
        // first one.
        ASSERT_GT(hostLine, 0);
        const LogLine row = Log()[static_cast<size_t>(hostLine - 1)];
        EXPECT_EQ(row.level, "ERROR");
        EXPECT_NE(std::find(c.rows.begin(), c.rows.end(), row.message), c.rows.end())
            << row.message;
    }

    // Before the module is started no name is resolved, not even an address.
    SOCKET_Exit();
    EXPECT_EQ(SOCKET_Open("127.0.0.1:80"), -1);
    const int hostLine = LogIndex("SOCKET_Open resolviendo host [127.0.0.1]");
    // Index 0 would leave no room for the reason, which is expected on the line before.
    ASSERT_GT(hostLine, 0);
    EXPECT_EQ(Log()[static_cast<size_t>(hostLine - 1)].message,
              "SOCKET_Open gethostbyname A successful WSAStartup call must occur before using "
              "this function.");
}

// A resolver that fails with the code the test chose.
int resolverFailure = 0;
int failingResolver(const char*, const char*, const addrinfo*, addrinfo**) {
    // `found` is left untouched, so a caller that read it in spite of the failure code would use
    // whatever it held before.
    return resolverFailure;
}

TEST_F(SocketTest, EveryResolverFailureFailsTheOpenWithItsRow) {
    // Something listens on this machine: a failed resolution must not leave
    // an address 0.0.0.0 behind that connects to it.
    Peer peer;
    struct Case {
        int code;
        const char* row;
    };
#ifdef _WIN32
    const Case cases[] = {
        {WSAHOST_NOT_FOUND, "SOCKET_Open Authoritative Answer Host not found."},
        {WSATRY_AGAIN, "SOCKET_Open Nonauthoritative Host not found, or server failure."},
        {WSANO_RECOVERY, "SOCKET_Open A nonrecoverable error occurred."},
        {WSA_NOT_ENOUGH_MEMORY, "SOCKET_Open error de winsock desconocido"},
        {WSAEINVAL, "SOCKET_Open error de winsock desconocido"},
    };
#else
    const Case cases[] = {
        {EAI_NONAME, "SOCKET_Open Authoritative Answer Host not found."},
        {EAI_AGAIN, "SOCKET_Open Nonauthoritative Host not found, or server failure."},
        {EAI_FAIL, "SOCKET_Open A nonrecoverable error occurred."},
        {EAI_SYSTEM, "SOCKET_Open error de winsock desconocido"},  // out of descriptors
        {EAI_MEMORY, "SOCKET_Open error de winsock desconocido"},
    };
#endif
    SOCKET_UseResolver(failingResolver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        resolverFailure = c.code;
        // The code makes each host name different. LogIndex returns the first match, so with a
        // shared name later cases would be checked against the first case's row.
        const std::string host = "gateway" + std::to_string(c.code);
        const std::string name = host + ":" + std::to_string(peer.port());
        EXPECT_EQ(SOCKET_Open(name.c_str()), -1);
        const int hostLine = LogIndex("SOCKET_Open resolviendo host [" + host + "]");
        ASSERT_GT(hostLine, 0);
        const LogLine row = Log()[static_cast<size_t>(hostLine - 1)];
        EXPECT_EQ(row.level, "ERROR");
        EXPECT_EQ(row.message, c.row);
        // The connectivity test has to fail as well, although a listener is waiting on that port.
        EXPECT_EQ(SOCKET_TestConnection(name.c_str()), 0);
    }
    SOCKET_UseResolver(nullptr);
    EXPECT_EQ(SOCKET_TestConnection(peer.name().c_str()), 1);
}

TEST_F(SocketTest, SendDeliversEverythingToAPeerThatReadsInPieces) {
    // 300 bytes normally go out in one send, while 1 MiB against a reader taking 100 bytes at a
    // time is likely to need several, with waits in between.
    for (const size_t size : {size_t{300}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        Peer peer;
        const int handle = SOCKET_Open(peer.name().c_str());
        ASSERT_GE(handle, 0);
        Fd server = peer.Accept();
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The pattern repeats every 23 bytes, so a lost or doubled piece of 100 bytes shifts
            // what follows by 8 places (100 mod 23) and the comparison notices.
            data[i] = static_cast<char>('A' + i % 23);
        }
        std::string got;
        // Has to run beside the send: with nobody reading, the large send could fill the socket
        // buffers and then wait until its time-out.
        std::thread reader([&] {
            char piece[100];
            while (got.size() < size) {
                const ssize_t n = recv(server.get(), piece, sizeof(piece), 0);
                if (n <= 0) {
                    // An end or error stops the reader early, so a short delivery shows up as a
                    // mismatch instead of a hang.
                    break;
                }
                got.append(piece, static_cast<size_t>(n));
            }
        });
        int length = static_cast<int>(size);
        EXPECT_EQ(SOCKET_Send(handle, data.data(), &length), 0);
        // `got` belongs to the reader until it is joined; only then may it be compared.
        reader.join();
        EXPECT_EQ(length, static_cast<int>(size));
        // A plain truth test keeps a megabyte of data out of the failure message.
        EXPECT_TRUE(got == data);
        SOCKET_Close(handle, 2);
    }
}

TEST_F(SocketTest, SendRefusesNothingToSendAndSurvivesAClosedPeer) {
    Peer peer;
    const int handle = SOCKET_Open(peer.name().c_str());
    ASSERT_GE(handle, 0);
    int length = 0;
    // On a handle, nothing to send is a failure, unlike SOCKET_SendRaw, where it is 0.
    EXPECT_EQ(SOCKET_Send(handle, "x", &length), -1);
    EXPECT_EQ(length, 0);
    length = 1;
    EXPECT_EQ(SOCKET_Send(200, "x", &length), -1);  // a free handle
    EXPECT_EQ(length, 0);

    // The returned Fd is a temporary, so the connection is closed at the end of this statement.
    peer.Accept();  // accepted and closed at once
    // The first sends may still be taken; once the reset is in, a send fails
    // instead of raising SIGPIPE, which would end this process.
    int result = 0;
    // Stops at the first failure; 50 rounds of 5 ms give the reset at least 250 ms to arrive.
    for (int i = 0; i < 50 && result == 0; ++i) {
        length = 1;
        result = SOCKET_Send(handle, "x", &length);
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(Logged("ERROR", "SOCKET_Send enviando"));
}

TEST_F(SocketTest, PeerThatClosesWithoutAnsweringIsAFailedReceive) {
    Peer peer;
    const int first = SOCKET_Open(peer.name().c_str());
    const int second = SOCKET_Open(peer.name().c_str());
    // Both server ends are dropped as soon as they are accepted, so each client sees an orderly
    // end before a single byte.
    peer.Accept();
    peer.Accept();
    char buffer[64];
    // Starts away from 0 so that the 0 checked below must have been written by a receive.
    int length = 7;
    EXPECT_EQ(SOCKET_Receive(first, buffer, sizeof(buffer), &length), -1);
    EXPECT_EQ(SOCKET_ReceivePacket(second, buffer, sizeof(buffer), &length), -1);
    EXPECT_EQ(length, 0);
    const std::vector<LogLine> lines = Log();
    int hungUp = 0;
    for (const LogLine& line : lines) {
        // A search for the prefix that may start only at position 0 is a starts-with test; the
        // socket number after it differs from run to run, so the whole line cannot be compared.
        hungUp += line.level == "INFO" && line.message.find(" hung up") != std::string::npos &&
                  (line.message.rfind("SOCKET_Receive socket ", 0) == 0 ||
                   line.message.rfind("SOCKET_ReceivePacket socket ", 0) == 0);
    }
    // One line from each kind of receive.
    EXPECT_EQ(hungUp, 2);
}

// The gateway's answer written in two segments, 500 ms apart: longer than a
// retransmission of a lost segment takes on Linux (200 ms) or Windows
// (300 ms), and well within the answer time-out.
class TwoSegmentAnswer {
  public:
    TwoSegmentAnswer(const std::string& answer, size_t split)
        : server_(peer_.name()), thread_([this, answer, split] {
              Fd connection = peer_.Accept();
              sendText(connection.get(), answer.substr(0, split));
              std::this_thread::sleep_for(milliseconds(500));
              sendText(connection.get(), answer.substr(split));
              char byte;
              recv(connection.get(), &byte, 1, 0);  // until the client closes
          }) {}
    // The thread ends once the client has closed, so a test has to close its handle before this
    // object goes out of scope or the join waits for it.
    ~TwoSegmentAnswer() { thread_.join(); }
    const std::string& name() const { return server_; }

  private:
    Peer peer_;
    std::string server_;
    std::thread thread_;
};

TEST_F(SocketTest, ReceiveTakesOneSegmentWhilePacketReceiveTakesTheWholeAnswer) {
    const std::string answer = packet("|F52=000123|F50=VS|F51=Aprobada|F99=000021|");
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole);
        // Splits after the ten header bytes and four characters of text, so the first segment
        // already announces the full length: the 43-character text gives 49 announced and 53 bytes
        // in all.
        TwoSegmentAnswer gateway(answer, 14);
        const int handle = SOCKET_Open(gateway.name().c_str());
        ASSERT_GE(handle, 0);
        char buffer[4096];
        // A filler that does not occur in the answer makes a terminator or stray byte written
        // behind the data visible.
        memset(buffer, '#', sizeof(buffer));
        int length = 0;
        if (whole) {
            ASSERT_EQ(SOCKET_ReceivePacket(handle, buffer, sizeof(buffer), &length), 0);
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), answer);
        } else {
            ASSERT_EQ(SOCKET_Receive(handle, buffer, sizeof(buffer), &length), 0);
            // The plain receive returns what one read delivers and pays no heed to the length in
            // the header.
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), answer.substr(0, 14));
        }
        EXPECT_EQ(buffer[length], '#');  // nothing written past the bytes received
        SOCKET_Close(handle, 2);
    }
    EXPECT_TRUE(Logged("INFO", "SOCKET_ReceivePacket Exit"));
}

TEST_F(SocketTest, PacketReceiveTakesOnlyWholeAnswersAndLosesNothingSentBeyondOne) {
    // Long enough for two segments 200 ms apart, short enough that the silent cases end quickly.
    constexpr int kAnswerTimeoutMs = 800;
    SOCKET_SetTimeouts(2000, kAnswerTimeoutMs);
    // 40 characters of text, so 46 announced and 50 bytes in all; with the 25 bytes of `extra`
    // behind it, 75 are kept.
    const std::string approval = packet("|F52=GW1|F50=VS|F51=APROBADA|F99=000021|");
    const std::string big = packet(std::string(6000, 'x'));
    const std::string extra = "F51=MAS TEXTO|F99=000021|";
    struct Case {
        const char* what;
        std::vector<std::string> segments;  // sent 200 ms apart
        bool peerCloses;                    // after the last segment; else silent
        int kept;                           // -1: the receive fails
        bool untilTimeOut;                  // the receive ends at the answer time-out
        std::string logged;                 // ERROR line expected, "" for none
    };
    // In the first case the packet has 6010 bytes and the buffer keeps 4096 - 1 = 4095, so 1915
    // are dropped. In the case that sends 5000 of them the log must name all 5000 received, not
    // the 4095 that fitted.
    const Case cases[] = {
        {"longer than the buffer",
         {big},
         true,
         4095,
         false,
         "SOCKET_ReceivePacket respuesta demasiado larga, descartados [1915] bytes"},
        {"more than announced, in one read",
         {approval + extra},
         false,
         static_cast<int>(approval.size() + extra.size()),
         false,
         ""},
        {"header first, then the rest and more than announced",
         {approval.substr(0, 12), approval.substr(12) + extra},
         false,
         static_cast<int>(approval.size() + extra.size()),
         false,
         ""},
        {"header announcing more than comes, then silent",
         {approval.substr(0, 20)},
         false,
         -1,
         true,
         "SOCKET_ReceivePacket respuesta incompleta, recibidos [20] de [" +
             std::to_string(approval.size()) + "] bytes"},
        {"header announcing more than comes, then closed",
         {approval.substr(0, 20)},
         true,
         -1,
         false,
         "SOCKET_ReceivePacket respuesta incompleta, recibidos [20] de [" +
             std::to_string(approval.size()) + "] bytes"},
        {"shorter than a header",
         {"ab"},
         false,
         -1,
         true,
         "SOCKET_ReceivePacket respuesta incompleta, recibidos [2] bytes, sin la longitud de "
         "la cabecera"},
        {"announcing more than the buffer, then silent",
         {big.substr(0, 5000)},
         false,
         -1,
         true,
         "SOCKET_ReceivePacket respuesta incompleta, recibidos [5000] de [6010] bytes"},
        {"nothing at all", {}, false, -1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        const int handle = SOCKET_Open(peer.name().c_str());
        ASSERT_GE(handle, 0);
        // The lambda works on the loop's own variables by reference, so it has to be joined before
        // the round ends.
        std::thread gateway([&] {
            Fd connection = peer.Accept();
            for (size_t i = 0; i < c.segments.size(); ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(milliseconds(200));
                }
                sendText(connection.get(), c.segments[i]);
            }
            if (!c.peerCloses) {
                char byte;
                // Holds the connection open in silence until the client closes, so the receive can
                // end only through a whole answer or its time-out.
                recv(connection.get(), &byte, 1, 0);
            }
        });
        std::vector<char> buffer(4096, '\0');
        int length = -1;
        const Clock::time_point start = Clock::now();
        const int result = SOCKET_ReceivePacket(handle, buffer.data(), 4096, &length);
        // Taken before the close and the join, whose own time must not count as the receive's.
        const long long tookMs = elapsedMs(start);
        // The close comes before the join: a silent gateway waits for exactly this end of stream,
        // and joining first would hang.
        SOCKET_Close(handle, 2);
        gateway.join();
        // A whole answer, or a peer that closed, ends the receive at once.
        if (c.untilTimeOut) {
            // 10 ms of tolerance for rounding: elapsedMs cuts off fractions and the wait may be
            // measured in coarser steps.
            EXPECT_GE(tookMs, kAnswerTimeoutMs - 10);
        } else {
            // With the whole answer in, or the peer gone, waiting for the time-out would be a
            // mistake; the slowest of these cases needs only the 200 ms between its segments.
            EXPECT_LT(tookMs, kAnswerTimeoutMs - 10);
        }
        EXPECT_LE(tookMs, kAnswerTimeoutMs + 1000);
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged("ERROR", c.logged));
        }
        if (c.kept < 0) {
            EXPECT_EQ(result, -1);
            // A failed receive reports 0 bytes even when part of an answer had arrived, so the
            // caller cannot take the fragment for an answer.
            EXPECT_EQ(length, 0);
            continue;
        }
        std::string sent;
        for (const std::string& segment : c.segments) {
            sent += segment;
        }
        EXPECT_EQ(result, 0);
        ASSERT_EQ(length, c.kept);
        // Compares with everything sent, not just the announced part, so text that came behind the
        // packet must be there too.
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(length)),
                  sent.substr(0, static_cast<size_t>(c.kept)));
        // The last byte stays the zero it was filled with, even for the answer that is longer than
        // the buffer, so the text is terminated.
        EXPECT_EQ(buffer.back(), '\0');
    }
    bool timedOut = false;
    // Checked once after all cases, by prefix, because the rest of the line contains the socket
    // number.
    for (const LogLine& line : Log()) {
        timedOut |=
            line.level == "ERROR" &&
            line.message.rfind("SOCKET_ReceivePacket tiempo de espera agotado Socket=[", 0) == 0;
    }
    EXPECT_TRUE(timedOut);
}

TEST_F(SocketTest, PacketCutShortByAResetIsNoAnswer) {
    // (Wine reports the abortive close as an orderly one: a close mid-packet,
    // which fails the receive all the same.)
    SOCKET_SetTimeouts(2000, 3000);
    Peer peer;
    const int handle = SOCKET_Open(peer.name().c_str());
    ASSERT_GE(handle, 0);
    const std::string approval = packet("|F52=GW1|F50=VS|F51=APROBADA|F99=000021|");
    std::thread gateway([&] {
        Fd connection = peer.Accept();
        sendText(connection.get(), approval.substr(0, 20));
        // Gives the client time to read the 20 bytes first, since a reset may discard data still
        // waiting to be read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        linger abort{1, 0};  // close with a reset
        // The close itself comes when `connection` goes out of scope at the end of the lambda;
        // with a zero linger time it sends a reset.
        setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                   sizeof abort);
    });
    char buffer[4096] = {};
    int length = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(SOCKET_ReceivePacket(handle, buffer, sizeof buffer, &length), -1);
    // Stays below the answer time-out of 3000 ms, so a receive that missed the reset and waited on
    // would fail here.
    EXPECT_LT(elapsedMs(start), 2500);  // at the reset, not at the time-out
    EXPECT_EQ(length, 0);
    gateway.join();
    SOCKET_Close(handle, 2);
    EXPECT_TRUE(Logged("ERROR", "SOCKET_ReceivePacket respuesta incompleta, recibidos [20] de [" +
                                    std::to_string(approval.size()) + "] bytes"));
}

TEST_F(SocketTest, SilentGatewayEndsTheReceiveAtTheAnswerTimeOut) {
    SOCKET_SetTimeouts(2000, 300);
    Peer peer;
    const int handle = SOCKET_Open(peer.name().c_str());
    ASSERT_GE(handle, 0);
    // Kept in a variable so that the server end stays open: the client must meet silence, not a
    // closed peer.
    Fd server = peer.Accept();
    char buffer[64];
    int length = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(SOCKET_Receive(handle, buffer, sizeof(buffer), &length), -1);
    // Allows 10 ms for rounding below the 300 ms set; the upper bound leaves room for a busy
    // machine.
    EXPECT_GE(elapsedMs(start), 290);
    EXPECT_LE(elapsedMs(start), 1000);
    bool logged = false;
    for (const LogLine& line : Log()) {
        logged |= line.level == "ERROR" &&
                  line.message.rfind("SOCKET_Receive tiempo de espera agotado Socket=[", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

// The receive's wait begins with the gathered log lines written out. The
// range leaves out the failure levels, which would be written at once anyway.
TEST_F(SocketTest, TheLogIsWrittenOutBeforeTheReceiveWaits) {
    LOG_Open(0, 80, (dir_ + "/log,60,80").c_str());
    SOCKET_SetTimeouts(2000, 100);
    Peer peer;
    const int handle = SOCKET_Open(peer.name().c_str());
    ASSERT_GE(handle, 0);
    Fd server = peer.Accept();
    LOG_Write(77, "gathered before the receive");
    // Reads the file directly, since Log() flushes first and would itself write out the line in
    // question.
    auto onDisk = [&] {
        std::ifstream in(dir_ + "/log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Shows that the line really is held back at this point; otherwise the check after the receive
    // would prove nothing.
    EXPECT_EQ(onDisk().find("gathered before the receive"), std::string::npos);
    char buffer[64];
    int length = 0;
    // The peer sends nothing, so the receive does enter its wait and fails after 100 ms.
    EXPECT_EQ(SOCKET_Receive(handle, buffer, sizeof(buffer), &length), -1);
    EXPECT_NE(onDisk().find("\tDEBUG\tgathered before the receive\n"), std::string::npos);
}

TEST_F(SocketTest, ConnectToAHostThatDropsTheHandshakeEndsAtTheConnectTimeOut) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses a connection when the backlog is full instead of "
                    "dropping the handshake, so no local peer can stall a connect";
#else
    // With a backlog of 0 and nobody accepting, the kernel takes one
    // connection and then drops further handshakes, as a filtered host does.
    Peer peer(0);
    std::vector<Fd> fillers;
    for (int i = 0; i < 8; ++i) {
        Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(peer.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Returns at once on the non-blocking socket; the poll below tells whether the handshake
        // was completed.
        connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pollfd watched{filler.get(), POLLOUT, 0};
        // No answer within 100 ms means that the queue is full and handshakes are being dropped.
        const bool connected = poll(&watched, 1, 100) == 1;
        // The fillers must stay open, whether connected or not, so that the queue is still full
        // when the module tries.
        fillers.push_back(std::move(filler));
        if (!connected) {
            break;
        }
    }
    // Set only now: connect 300 ms, answer 2000 ms. An open that used the wrong one of the two
    // would overrun the limit of 1000 ms below.
    SOCKET_SetTimeouts(300, 2000);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(SOCKET_Open(peer.name().c_str()), -1);
    EXPECT_GE(elapsedMs(start), 290);
    EXPECT_LE(elapsedMs(start), 1000);
    EXPECT_TRUE(Logged("ERROR", "SOCKET_Open connect()"));
    EXPECT_TRUE(Logged("ERROR", "SOCKET_Open connect() tiempo de espera agotado Timeout=[300]"));
#endif
}

TEST_F(SocketTest, ServerModeServesSeveralClients) {
    int result = SOCKET_Select();  // nothing to wait on: refused, never a wait for ever
    EXPECT_EQ(result, -1);
    const int port = freePort();
    const int listening = SOCKET_Open(std::to_string(port).c_str());
    ASSERT_EQ(listening, 0);
    // A handle that is not in use is simply not ready.
    EXPECT_EQ(SOCKET_IsSet(5), 0);

    std::vector<Fd> clients;
    std::vector<int> handles;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(port));
        // The client is already connected in the backlog, which makes the listening socket
        // readable, so this wait returns although nothing was accepted yet.
        ASSERT_EQ(SOCKET_Select(), 0);
        ASSERT_EQ(SOCKET_IsSet(listening), 1);
        int length = -1;
        char buffer[8];
        const int handle = SOCKET_Receive(listening, buffer, sizeof(buffer), &length);
        // Id 0 is the listener, so clients get 1, 2 and 3 in the order they connect.
        EXPECT_EQ(handle, i + 1);
        EXPECT_EQ(length, 0);
        handles.push_back(handle);
    }
    bool sawClient = false;
    for (const LogLine& line : Log()) {
        // Looks for the third client's line by its start and its ClientId, because the socket
        // number between them varies.
        sawClient |=
            line.level == "INFO" &&
            line.message.rfind(
                "SOCKET_Receive Nueva conexion desde el cliente [127.0.0.1] en el socket [", 0) ==
                0 &&
            line.message.find("] ClientId=[3]") != std::string::npos;
    }
    EXPECT_TRUE(sawClient);

    // Only the client that wrote is ready; its handle reads what it wrote.
    sendText(clients[1].get(), "hola");
    ASSERT_EQ(SOCKET_Select(), 0);
    // The readiness of the previous wait must be gone: no connection is pending now, though the
    // listener was ready in each round above.
    EXPECT_EQ(SOCKET_IsSet(listening), 0);
    EXPECT_EQ(SOCKET_IsSet(handles[0]), 0);
    EXPECT_EQ(SOCKET_IsSet(handles[1]), 1);
    EXPECT_EQ(SOCKET_IsSet(handles[2]), 0);
    char buffer[16];
    int length = 0;
    ASSERT_EQ(SOCKET_Receive(handles[1], buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "hola");

    // A client that leaves is reported ready, and its receive tells it hung up.
    clients[2] = Fd();
    ASSERT_EQ(SOCKET_Select(), 0);
    EXPECT_EQ(SOCKET_IsSet(handles[2]), 1);
    EXPECT_EQ(SOCKET_Receive(handles[2], buffer, sizeof(buffer), &length), -1);
    // An ended stream stays readable, so without this close each later wait would return at once
    // for this handle.
    SOCKET_Close(handles[2], 2);
    // A closed handle leaves the set: the next wait does not see it again.
    sendText(clients[0].get(), "x");
    ASSERT_EQ(SOCKET_Select(), 0);
    EXPECT_EQ(SOCKET_IsSet(handles[0]), 1);
    // The id may still be asked about after its close and must answer 0, not the 1 of the wait
    // before.
    EXPECT_EQ(SOCKET_IsSet(handles[2]), 0);
}

TEST_F(SocketTest, ConnectivityTestLeavesNoHandleTaken) {
    Peer peer;
    EXPECT_EQ(SOCKET_TestConnection(peer.name().c_str()), 1);
    EXPECT_TRUE(Logged("DEBUG", "SOCKET_TestConnection conectado a [" + peer.name() + "] OK"));
    EXPECT_TRUE(Logged("DEBUG", "SOCKET_TestConnection Exit Retorna TRUE"));

    // Nothing listens on this port, so the connect is refused.
    const std::string nobody = "127.0.0.1:" + std::to_string(freePort());
    EXPECT_EQ(SOCKET_TestConnection(nobody.c_str()), 0);
    EXPECT_TRUE(Logged("ERROR", "SOCKET_TestConnection conectandose a [" + nobody + "]"));
    EXPECT_TRUE(Logged("DEBUG", "SOCKET_TestConnection Exit Retorna FALSE"));
    // Id 0 is still free, so neither the successful nor the failed check kept an entry.
    EXPECT_EQ(SOCKET_Open(peer.name().c_str()), 0);
}

TEST_F(SocketTest, SetOptionSetsEachOptionOfTheLevel) {
    Peer peer;
    const int handle = SOCKET_Open(peer.name().c_str());
    ASSERT_GE(handle, 0);
    EXPECT_EQ(SOCKET_SetOption(handle, 0), 0);
    EXPECT_EQ(SOCKET_SetOption(handle, 5), 0);
    // An unused handle is logged with socket -1, so the absence of this line shows that the calls
    // above worked on a real socket.
    EXPECT_FALSE(Logged("ERROR", "SOCKET_SetOption seteando opcion nodelay en socket [-1]"));

    // A free handle has no socket: every option of the level fails and is logged.
    EXPECT_EQ(SOCKET_SetOption(9, 1), -1);
    // Level 1 does not try the reuse option. The keepalive failure does not stop the nodelay
    // attempt, which is why both lines appear below.
    EXPECT_FALSE(Logged("ERROR", "SOCKET_SetOption seteando opcion de reuso en socket [-1]"));
    EXPECT_TRUE(Logged("ERROR", "SOCKET_SetOption seteando opcion keepalive en socket [-1]"));
    EXPECT_TRUE(Logged("ERROR", "SOCKET_SetOption seteando opcion nodelay en socket [-1]"));
}

// Two connected stream sockets.
int makePair(int pair[2]) {
#ifdef _WIN32
    // Windows has no socketpair, so a loopback connection stands in; the listener closes on return
    // and the two ends remain.
    Peer peer;
    Fd mine = connectTo(peer.port());
    Fd theirs = peer.Accept();
    if (mine.get() < 0 || theirs.get() < 0) {
        return -1;
    }
    // Released so that the Fd objects do not close the sockets on return; the caller now has to
    // close both.
    pair[0] = mine.release();
    pair[1] = theirs.release();
    return 0;
#else
    return socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
#endif
}

TEST_F(SocketTest, RawReceiveReadsOneLengthPrefixedMessageWithinItsBuffer) {
    int pair[2];
    ASSERT_EQ(makePair(pair), 0);
    Fd reader(pair[0]);
    Fd writer(pair[1]);
    // The prefix counts only the ten digits, so the whole message is 14 bytes.
    const uint32_t announced = 10;  // the sender's own byte order
    std::string message(reinterpret_cast<const char*>(&announced), 4);
    message += "0123456789";
    // The prefix itself arrives in two pieces.
    std::thread sender([&] {
        sendText(writer.get(), message.substr(0, 2));
        std::this_thread::sleep_for(milliseconds(20));
        // The last 12 bytes of the first message and all 14 of the second go out together, so a
        // receive that read past its own message would swallow part of the next.
        sendText(writer.get(), message.substr(2) + message);
    });
    char buffer[64] = {};
    int length = 0;
    EXPECT_EQ(SOCKET_ReceiveRaw(reader.get(), buffer, sizeof(buffer), &length), 0);
    // Exactly 14 bytes, prefix included, with the second message left in the socket.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), message);
    sender.join();

    // The second message does not fit: what fits is kept, the rest dropped.
    char small[8] = {};
    EXPECT_EQ(SOCKET_ReceiveRaw(reader.get(), small, sizeof(small), &length), 0);
    // Of 14 bytes the prefix and four digits fit; the prefix still says 10, so 8 < 4 + 10 tells
    // the caller that the message was cut.
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::string(small, 8), message.substr(0, 8));
    // Closes the writing end. The receive that follows would find the six leftover digits if they
    // had not been dropped.
    writer = Fd();
    EXPECT_EQ(SOCKET_ReceiveRaw(reader.get(), small, sizeof(small), &length), 0);
    EXPECT_EQ(length, 0);  // nothing more: the peer closed

    int sent = static_cast<int>(message.size());
    ASSERT_EQ(makePair(pair), 0);
    Fd a(pair[0]);
    Fd b(pair[1]);
    EXPECT_EQ(SOCKET_SendRaw(a.get(), message.data(), &sent), 0);
    EXPECT_EQ(sent, static_cast<int>(message.size()));
    sent = 0;
    // Zero bytes to send count as success on a bare descriptor.
    EXPECT_EQ(SOCKET_SendRaw(a.get(), message.data(), &sent), 0);
}

// Multithreaded mode on a lock of its own, so that holding or breaking it here
// never touches the "trxsock.mutex" of other processes.
class MultithreadedSocketTest : public SocketTest {
  protected:
    void SetUp() override {
        // The base starts the module in its ordinary mode first. The lock name is read at
        // SOCKET_Init, so it is set after that and the module started a second time.
        SocketTest::SetUp();
        // Process id and test name keep test programs running side by side off each other's lock.
        mutexName_ = "quelmarin-test-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        SOCKET_UseMutexName(mutexName_.c_str());
        // These options select multithreaded mode; the log line checked in the first test below
        // confirms it.
        ASSERT_EQ(SOCKET_Init("xxTxx"), 0);
    }
    void TearDown() override {
        // The module stops before its lock's name is restored and the lock itself removed from the
        // system, so nothing still uses it by then.
        SocketTest::TearDown();
        SOCKET_UseMutexName(nullptr);
        NamedMutex::Remove(mutexName_.c_str());
    }
    // Index of `message` at `level` at or after line `from`, or -1.
    int Find(const std::string& level, const std::string& message, int from = 0) const {
        const std::vector<LogLine> lines = Log();
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
            if (lines[i].level == level && lines[i].message == message) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string mutexName_;
};

TEST_F(MultithreadedSocketTest, TwoThreadsAreNeverHandedTheSameId) {
    EXPECT_TRUE(Logged("INFO", "SOCKET_Init multithreaded"));
    // The peer accepts nothing, so its backlog must take all 80 connections of the two threads.
    Peer peer(512);
    std::mutex guard;
    std::set<int> inUse;
    std::atomic<int> clashes{0};
    std::atomic<int> failures{0};
    // Both threads run this. An id counts as in use from its open until just before its close, and
    // being handed one that is already in the set is a clash.
    auto worker = [&] {
        for (int i = 0; i < 40; ++i) {
            const int handle = SOCKET_Open(peer.name().c_str());
            if (handle < 0) {
                ++failures;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(guard);
                // insert reports false when the id is already there, which adds 1 to the clashes.
                clashes += !inUse.insert(handle).second;
            }
            // Holds the id for a moment so that the two threads' uses overlap.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                std::lock_guard<std::mutex> lock(guard);
                // Has to come before the close: afterwards the other thread could be given the
                // freed id while it is still in the set, and be counted as a false clash.
                inUse.erase(handle);
            }
            SOCKET_Close(handle, 2);
        }
    };
    std::thread first(worker);
    std::thread second(worker);
    first.join();
    second.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    const int opened = Find("DEBUG", "SOCKET_Open OpenMutex OK");
    ASSERT_GE(opened, 0);
    // Searching on from the line before checks the order as well: lock opened, then held, then
    // released.
    const int held = Find("DEBUG", "SOCKET_Open tengo el Mutex", opened);
    EXPECT_GT(held, opened);
    EXPECT_GT(Find("DEBUG", "SOCKET_Open libere el Mutex HandleId=[0]", held), held);
    EXPECT_GE(Find("DEBUG", "SOCKET_Close tengo el Mutex"), 0);
    EXPECT_GE(Find("DEBUG", "SOCKET_Close libere el Mutex, free HandleId=[0]"), 0);
}

TEST_F(MultithreadedSocketTest, WaitThatTimesOutTakesNoEntry) {
    Peer peer;
    const int kept = SOCKET_Open(peer.name().c_str());
    ASSERT_EQ(kept, 0);
    // Accepted now, so that the next connection taken from the peer is the refused one and not
    // this one.
    Fd keptServer = peer.Accept();

    NamedMutex holder(mutexName_.c_str());
    // The main thread keeps the lock while another thread calls the module, because a Windows
    // mutex lets the thread that owns it lock it again and would not make it wait.
    ASSERT_EQ(holder.Lock(milliseconds(1000)), NamedMutex::Wait::Acquired);
    int refused = 0;
    long long waitedMs = 0;
    std::thread other([&] {
        const Clock::time_point start = Clock::now();
        refused = SOCKET_Open(peer.name().c_str());
        // Waits for the lock too, and also in vain, so the thread takes about 2000 ms altogether.
        SOCKET_Close(kept, 2);
        waitedMs = elapsedMs(start);
    });
    other.join();
    holder.Unlock();

    // The open connected, waited 1000 ms for the lock, and gave it all back.
    EXPECT_EQ(refused, -1);
    EXPECT_GE(waitedMs, 1900);
    EXPECT_LE(waitedMs, 3500);
    const int wait = Find("ERROR", "SOCKET_Open WaitForSingleObject");
    ASSERT_GT(wait, 0);
    // The wait's failure stands in a fixed run of four lines: lock opened, wait failed, release
    // with id -1, no entry. Their neighbouring indexes show that nothing came between them.
    EXPECT_EQ(Find("DEBUG", "SOCKET_Open OpenMutex OK", wait - 1), wait - 1);
    EXPECT_EQ(Find("DEBUG", "SOCKET_Open libere el Mutex HandleId=[-1]", wait), wait + 1);
    EXPECT_EQ(Find("ERROR", "SOCKET_Open HANDLE_Get()", wait), wait + 2);
    Fd refusedServer = peer.Accept();
    char byte;
    // The refused open had connected before it waited, so the server end exists; reading its end
    // shows that the module closed the socket.
    EXPECT_EQ(recv(refusedServer.get(), &byte, 1, 0), 0);

    // The close could not free its entry: the socket is closed all the same,
    // and the entry stays taken.
    EXPECT_GE(Find("ERROR", "SOCKET_Close WaitForSingleObject"), 0);
    EXPECT_GE(Find("DEBUG", "SOCKET_Close libere el Mutex, free HandleId=[-1]"), 0);
    EXPECT_EQ(recv(keptServer.get(), &byte, 1, 0), 0);
    // Id 0 was never freed, so the next one is 1. The open works because the lock has been
    // released by now.
    EXPECT_EQ(SOCKET_Open(peer.name().c_str()), 1);
}

TEST_F(MultithreadedSocketTest, AHolderThatWasKilledDoesNotBlockTheTable) {
#ifdef _WIN32
    // A thread that ends while owning the mutex leaves it abandoned, as a
    // killed process does.
    std::thread holder([this] {
        HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, mutexName_.c_str());
        ASSERT_NE(mutex, nullptr);
        ASSERT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
        // Closes only the handle and does not release the mutex, so the thread still owns it when
        // it ends.
        CloseHandle(mutex);
    });
    holder.join();
#else
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedMutex mutex(mutexName_.c_str());
        // Tells the parent through the pipe whether the lock was taken, so the kill cannot come
        // before it.
        const char byte = mutex.Lock(milliseconds(1000)) == NamedMutex::Wait::Acquired ? '1' : '0';
        (void)!write(ready[1], &byte, 1);
        // Sleeps with the lock held; only the parent's kill ends it, so no destructor gets to
        // release it.
        pause();
        _exit(0);
    }
    // With its own writing end closed, the parent's read returns 0 instead of blocking if the
    // child dies without writing.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    // Waits until the child is really gone, so the open below meets a dead holder and not one
    // still dying.
    waitpid(child, nullptr, 0);
    // Checked only after the kill, so a failure here leaves no paused child behind.
    ASSERT_EQ(byte, '1');
#endif

    Peer peer;
    const Clock::time_point start = Clock::now();
    const int handle = SOCKET_Open(peer.name().c_str());
    // Well below the 1000 ms wait for the lock: the open must take over at once, not after a
    // time-out.
    EXPECT_LE(elapsedMs(start), 500);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(
        Logged("INFO", "SOCKET_Open Mutex abandonado por un proceso terminado, recuperado"));
    EXPECT_EQ(SOCKET_Close(handle, 2), 0);
    // Getting 0 again shows that the close freed its entry, so the recovered lock works for later
    // calls too.
    EXPECT_EQ(SOCKET_Open(peer.name().c_str()), 0);
}

}  // namespace
