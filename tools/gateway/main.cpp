// quelmarin-gateway: plays the validation gateway on a local port, for demos,
// for integrators and for the end-to-end tests.
//
// One thread, built on the connection module's server mode: a listening
// handle, SOCKET_Select over it and the accepted connections, one packet read
// per connection, one answer chosen by the scenario, then the connection is
// closed. Keep-alive packets (type 0) are recorded and never answered.
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answer.h"
#include "log/log.h"
#include "socket/socket.h"
#include "socket/socket_internal.h"
#include "trx/packet.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
// Set while the loop blocks in SOCKET_Select, which resumes its wait after a
// signal: a stop signal then ends the process at once, as nothing is being
// written at that moment.
volatile sig_atomic_t waitingForActivity = 0;

// Does only what a signal handler may do: set a flag and call _exit. _exit flushes no stdio
// buffer, which is why the messages on stdout are flushed as soon as they are printed.
void OnStopSignal(int) {
    stopRequested = 1;
    if (waitingForActivity) {
        _exit(0);
    }
}

// The command line, fixed once parsed. Answer works on a copy, so a rule or the strict judgement
// changes scenario and rejectCode for one request and not for the next.
struct Options {
    int port = 0;
    gateway::Scenario scenario = gateway::Scenario::Approve;
    std::string rejectCode = "ND";
    int delayMs = 0;
    size_t textLength = 0;
    std::string recordPath;
    std::string portFile;
    std::string logSpec;
    bool strict = false;
    std::vector<gateway::OutcomeRule> rules;  // --scenario-file
};

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [options]\n"
            "Plays the validation gateway on a local TCP port.\n\n"
            "  -p, --port PORT        port to listen on (default 0: the system chooses)\n"
            "  -s, --scenario NAME    how to answer each request (default approve):\n"
            "                           approve  F50 \"VS\", every item approved, with F06\n"
            "                           partial  F50 \"VP\", the last item approved, with F06\n"
            "                           reject   a rejection (F50 from --reject-code)\n"
            "                           refuse   F50 \"ER\" (a forwarded record stays queued)\n"
            "                           no-f52   an answer without F52\n"
            "                           close    close the connection without answering\n"
            "                           silent   never answer (hold the connection)\n"
            "                           split    approve, sent in two TCP segments 100 ms\n"
            "                                    apart\n"
            "                           split-late  the same, 500 ms apart\n"
            "                         faults, for testing the client:\n"
            "                           accept-reset  reset each connection once accepted\n"
            "                           accept-close  close each connection once accepted,\n"
            "                                         the request unread\n"
            "                           short         the first 5 bytes of an approval\n"
            "                           header-only   a 10-byte header announcing no Tran\n"
            "                           oversize      a 10 KB answer: an approval padded\n"
            "                                         with a long last field F98\n"
            "                           zero-byte     a zero byte in the Tran, before F52\n"
            "                           no-header     the approval's Tran without a header\n"
            "                           trickle       an approval, one byte every 100 ms\n"
            "                           reset-midway  half an approval, then a reset\n"
            "                         (silent is the gateway that never answers)\n"
            "      --reject-code CODE F50 of the reject scenario: ND NF NA NB NR NT (default ND)\n"
            "      --strict           reject (F50 \"ND\") a request with a malformed field, the\n"
            "                         field named in F51: \"CAMPO G02 INVALIDO (FechaReceta)\";\n"
            "                         judged by the client's own table, the one quelmarin\n"
            "                         --check reports by: required fields, dates, numbers\n"
            "                         and their widths, percentages, item records\n"
            "      --scenario-file FILE  the outcome per request, one rule a line:\n"
            "                         FIELD=VALUE SCENARIO [CODE]  (\"G52=1001 reject NF\",\n"
            "                         \"G04=00012345 partial\"); the first rule whose field has\n"
            "                         that value in the request wins, else --scenario; \"#\"\n"
            "                         starts a comment line; accept-reset and accept-close\n"
            "                         cannot be chosen per request\n"
            "  -d, --delay MS         wait this long before answering (default 0)\n"
            "      --text-length N    pad F51 with dots to N characters (default 0: no\n"
            "                         padding), for answers longer than one TCP segment\n"
            "  -r, --record FILE      append every packet received to FILE, one line each:\n"
            "                         type, tab, tag, tab, the Tran\n"
            "      --port-file FILE   write the port listened on to FILE once listening\n"
            "  -l, --log SPEC         the connection module's log: file,min,max\n"
            "  -h, --help             this text\n",
            program);
}

// False means the reason is already on stderr and main exits with 2. A repeated option replaces
// the earlier value, and a second scenario file replaces the rules of the first.
bool ParseOptions(int argc, char** argv, Options& options) {
    enum { kRejectCode = 1000, kPortFile, kTextLength, kStrict, kScenarioFile };
    static const option kLong[] = {
        {"port", required_argument, nullptr, 'p'},
        {"scenario", required_argument, nullptr, 's'},
        {"reject-code", required_argument, nullptr, kRejectCode},
        {"delay", required_argument, nullptr, 'd'},
        {"text-length", required_argument, nullptr, kTextLength},
        {"record", required_argument, nullptr, 'r'},
        {"port-file", required_argument, nullptr, kPortFile},
        {"log", required_argument, nullptr, 'l'},
        {"strict", no_argument, nullptr, kStrict},
        {"scenario-file", required_argument, nullptr, kScenarioFile},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "p:s:d:r:l:h", kLong, nullptr)) != -1) {
        switch (option) {
            case 'p':
                options.port = atoi(optarg);
                break;
            case 's': {
                auto scenario = gateway::ParseScenario(optarg);
                if (!scenario) {
                    fprintf(stderr, "%s: unknown scenario '%s'\n", argv[0], optarg);
                    return false;
                }
                options.scenario = *scenario;
                break;
            }
            case kRejectCode:
                options.rejectCode = optarg;
                break;
            case 'd':
                // Zero or less means no wait, as Answer sleeps only for a positive delay.
                options.delayMs = atoi(optarg);
                break;
            case kTextLength:
                // Clamped before the cast, as a negative int would turn into a huge size_t: -1
                // becomes 0 and 9000 becomes 4000.
                options.textLength = static_cast<size_t>(std::clamp(atoi(optarg), 0, 4000));
                break;
            case 'r':
                options.recordPath = optarg;
                break;
            case kPortFile:
                options.portFile = optarg;
                break;
            case 'l':
                options.logSpec = optarg;
                break;
            case kStrict:
                options.strict = true;
                break;
            case kScenarioFile: {
                FILE* in = fopen(optarg, "rb");
                if (in == nullptr) {
                    fprintf(stderr, "%s: cannot read scenario file '%s': %s\n", argv[0], optarg,
                            strerror(errno));
                    return false;
                }
                std::string text;
                char chunk[4096];
                size_t got;
                while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
                    text.append(chunk, got);
                }
                fclose(in);
                std::string error;
                auto rules = gateway::ParseOutcomeRules(text, error);
                if (!rules) {
                    fprintf(stderr, "%s: scenario file '%s': %s\n", argv[0], optarg, error.c_str());
                    return false;
                }
                options.rules = std::move(*rules);
                break;
            }
            case 'h':
                Usage(stdout, argv[0]);
                exit(0);
            default:
                Usage(stderr, argv[0]);
                return false;
        }
    }
    return true;
}

// Appends the packet as one line and closes the file again, so that the line is there for a reader
// while the simulator goes on. Without --record, or when the packet is too short to hold a header,
// it writes nothing; a file that cannot be opened does not stop the answer.
void Record(const Options& options, const unsigned char* packet, int length) {
    if (options.recordPath.empty() || length < static_cast<int>(kPacketHeaderSize)) {
        return;
    }
    FILE* out = fopen(options.recordPath.c_str(), "a");
    if (out == nullptr) {
        return;
    }
    // The tag has four bytes and no terminator in the packet; the zeroed fifth byte supplies it.
    char tag[5] = {};
    memcpy(tag, packet + 6, 4);
    int type = (packet[4] << 8) | packet[5];
    // The precision bounds the Tran, which need not end in a zero byte: a 22-byte packet with a
    // 10-byte header prints at most 12 characters.
    fprintf(out, "%d\t%s\t%.*s\n", type, tag, length - static_cast<int>(kPacketHeaderSize),
            reinterpret_cast<const char*>(packet + kPacketHeaderSize));
    fclose(out);
}

// What becomes of a connection once its packet is dealt with.
enum class Connection { Close, Keep, Aborted };

// Sends the answer's bytes as the scenario delivers them.
Connection Deliver(const Options& options, int handle, const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int total = static_cast<int>(bytes.size());
    switch (options.scenario) {
        case gateway::Scenario::Split:
        case gateway::Scenario::SplitLate:
        case gateway::Scenario::ResetMidway: {
            int first = total / 2;
            int rest = total - first;
            SOCKET_Send(handle, data, &first);
            // The pause keeps the two parts from leaving together as one segment. Before an abort
            // it also gives the first half time to reach the client, since a reset may discard
            // what is still on its way.
            const int pauseMs = options.scenario == gateway::Scenario::SplitLate ? 500 : 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            if (options.scenario == gateway::Scenario::ResetMidway) {
                SOCKET_Abort(handle);
                return Connection::Aborted;
            }
            SOCKET_Send(handle, data + first, &rest);
            return Connection::Close;
        }
        case gateway::Scenario::Trickle:
            // Until the client gives up and the send fails, or a stop signal.
            for (int at = 0; at < total && !stopRequested; ++at) {
                int one = 1;
                if (SOCKET_Send(handle, data + at, &one) != 0) {
                    break;
                }
                // At this pace a 200-byte approval lasts about 20 seconds, during which no other
                // connection is served.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return Connection::Close;
        default:
            SOCKET_Send(handle, data, &total);
            return Connection::Close;
    }
}

// Decides and sends the answer to one packet, and tells the main loop what to do with the
// connection. The checks run in order: header, keep-alive, packet validity, rule, strict
// judgement, delay. The reference goes up only when an answer is built, so closed and silent
// requests leave no gap in the F52 numbers.
Connection Answer(const Options& given, int handle, const unsigned char* request, int length,
                  uint64_t& reference) {
    // The outcome for this request: a rule of the scenario file, then the
    // strict judgement, else the --scenario of every request.
    Options options = given;
    std::string rejectText;
    // The type and the Tran are read at fixed places below, so a packet without a full header
    // stops here.
    if (length < static_cast<int>(kPacketHeaderSize)) {
        return Connection::Close;
    }
    int type = (request[4] << 8) | request[5];
    if (type == 0) {
        return Connection::Close;  // keep-alive: nothing to answer
    }
    if (!TRX_IsPacketValid(request) || TRX_IsTransactionOK(0, request) == 0) {
        fprintf(stderr, "quelmarin-gateway: refused a packet of type %d (tag or Tran invalid)\n",
                type);
        return Connection::Close;
    }
    std::string tran(reinterpret_cast<const char*>(request + kPacketHeaderSize),
                     static_cast<size_t>(length) - kPacketHeaderSize);
    if (const gateway::OutcomeRule* rule = gateway::MatchOutcomeRule(options.rules, tran)) {
        // Scenario and code come from the rule together, so --reject-code has no part in a request
        // that a rule matches.
        options.scenario = rule->Outcome;
        options.rejectCode = rule->RejectCode;
    }
    // Runs after the rules and overrides them: a request with G02=10/13/2024 gets F50 "ND" even
    // where its rule says approve or silent.
    if (options.strict) {
        rejectText = gateway::StrictProblem(tran);
        if (!rejectText.empty()) {
            options.scenario = gateway::Scenario::Reject;
            options.rejectCode = "ND";
        }
    }
    if (options.scenario == gateway::Scenario::Close) {
        return Connection::Close;
    }
    if (options.scenario == gateway::Scenario::Silent) {
        // The handle stays in the main loop's set, so a later packet on it is read and judged
        // again, and the client's own close makes the receive fail and ends it.
        return Connection::Keep;
    }
    if (options.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    }
    std::string bytes =
        gateway::BuildAnswerBytes(tran, static_cast<uint16_t>(type), options.scenario, ++reference,
                                  options.rejectCode, options.textLength, rejectText);
    if (bytes.empty()) {
        return Connection::Close;
    }
    Connection next = Deliver(options, handle, bytes);
    // The size is that of the bytes built, so reset-midway reports the whole approval although
    // half was sent. A strict rejection adds its reason after a colon.
    printf("answered type %d G99=%s with %zu bytes%s%s\n", type,
           gateway::FieldValue(tran, "G99").c_str(), bytes.size(), rejectText.empty() ? "" : ": ",
           rejectText.c_str());
    fflush(stdout);
    return next;
}

// The faults that break a connection as soon as it is accepted. The pause
// lets the client's request arrive first, so that the client sees the fault
// while it waits for the answer.
void BreakAccepted(const Options& options, int handle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No request has been read here, so the command line's scenario decides alone and nothing is
    // recorded; the rules and the strict judgement need a Tran.
    if (options.scenario == gateway::Scenario::AcceptReset) {
        SOCKET_Abort(handle);
    } else {
        SOCKET_Close(handle, 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
#ifdef _WIN32
    // Ctrl-C arrives as SIGINT; Windows has no SIGPIPE, and a send to a
    // closed peer just fails.
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);  // no SA_RESTART: the wait must end
    sigaction(SIGINT, &action, nullptr);
    // Sending to a client that has gone would otherwise raise SIGPIPE and kill the process;
    // ignored, it becomes the failed send that ends a trickle.
    signal(SIGPIPE, SIG_IGN);
#endif

    // Opened before SOCKET_Init and closed after SOCKET_Exit, so the log covers the whole use of
    // the connection module.
    if (!options.logSpec.empty()) {
        LOG_Open(0, 80, options.logSpec.c_str());
    }
    SOCKET_Init(nullptr);
    int listener = SOCKET_Open(std::to_string(options.port).c_str());
    if (listener < 0) {
        fprintf(stderr, "quelmarin-gateway: cannot listen on port %d\n", options.port);
        return 1;
    }
    // Port 0 lets the system choose, so the number to announce comes from the open handle and not
    // from the options.
    int port = SOCKET_LocalPort(listener);
    if (!options.portFile.empty()) {
        // Written under another name and then renamed, so that a program waiting for the file does
        // not find it empty or half written. It appears only once the port is listening, so that
        // program can connect at once.
        std::string temporary = options.portFile + ".tmp";
        FILE* out = fopen(temporary.c_str(), "w");
        if (out != nullptr) {
            fprintf(out, "%d\n", port);
            fclose(out);
            rename(temporary.c_str(), options.portFile.c_str());
        }
    }
    printf("quelmarin-gateway listening on port %d\n", port);
    fflush(stdout);

    // Accepted connections that still wait for a packet, and those that silent holds open. The
    // listener is not among them.
    std::set<int> connections;
    uint64_t reference = 0;
    unsigned char buffer[kPacketAreaSize];
    while (!stopRequested) {
        // The flag goes up before stopRequested is tested, which leaves no gap: a signal before
        // this line is seen by the test, and one after it finds the flag set and exits from the
        // handler. Testing first would let a signal slip in between and the wait go on.
        waitingForActivity = 1;
        int selected = stopRequested ? -1 : SOCKET_Select();
        // Down again before any work, so that a signal during a record or a plain answer only sets
        // stopRequested and does not cut the work off.
        waitingForActivity = 0;
        if (selected != 0) {
            continue;  // a signal ended the wait, or a passing failure
        }
        if (SOCKET_IsSet(listener)) {
            int length = 0;
            // On a listening handle the receive accepts: its result is the new connection's
            // handle, negative on failure.
            int client = SOCKET_Receive(listener, buffer, sizeof buffer, &length);
            if (client >= 0 && gateway::ActsOnAccept(options.scenario)) {
                BreakAccepted(options, client);
            } else if (client >= 0) {
                connections.insert(client);
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            int handle = *it;
            if (!SOCKET_IsSet(handle)) {
                ++it;
                continue;
            }
            // Clears what the previous packet left: the TRX checks get no length, so a shorter
            // Tran must not run on into old bytes.
            memset(buffer, 0, sizeof buffer);
            int length = 0;
            Connection next = Connection::Close;
            // A failed receive, such as after the client closes, leaves next at Close, so the
            // handle is closed and forgotten.
            if (SOCKET_ReceivePacket(handle, buffer, sizeof buffer, &length) == 0) {
                // Recorded before it is judged, so keep-alives and refused or silent requests are
                // in the file too, and the line is written before the client sees its answer.
                Record(options, buffer, length);
                next = Answer(options, handle, buffer, length, reference);
            }
            if (next == Connection::Keep) {
                ++it;
                continue;
            }
            // An aborted handle was already ended by SOCKET_Abort, so it skips the close but is
            // still erased below.
            if (next == Connection::Close) {
                SOCKET_Close(handle, 2);
            }
            it = connections.erase(it);
        }
    }
    // Reached when the stop signal came during work; one that comes in the wait exits from the
    // handler, and the system closes the handles.
    for (int handle : connections) {
        SOCKET_Close(handle, 2);
    }
    SOCKET_Close(listener, 2);
    SOCKET_Exit();
    LOG_Close();
    return 0;
}
