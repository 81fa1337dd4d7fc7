// Command-line parsing for start-up. Every option takes one argument and a
// later occurrence replaces an earlier one. Values longer than the settings'
// capacities are refused with a message naming the option, never cut: a cut
// directory or client name would quietly point the client somewhere else.
#include "driver/command_line.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/console.h"
#include "log/log.h"

namespace {

// The colon after each letter tells getopt that the option takes an argument. A letter added here
// also needs its case in Parser::Apply, whose default refuses the option and so ends the parse
// with Fail.
constexpr const char* kShortOptions = "g:l:n:r:t:w:b:T:c:L:p:F:o:a:h:k:i:C:R:P:";
// getopt_long returns long options through the same int as the short ones. Numbers from 0x100 up
// lie beyond any character, so --help cannot be mistaken for -h, the first fallback gateway.
constexpr int kHelpOption = 0x100;
constexpr int kVersionOption = 0x101;
constexpr int kSetAsideAfterOption = 0x102;
constexpr int kWorkDirOption = 0x103;
constexpr int kStatusOption = 0x104;
constexpr int kJsonOption = 0x105;
constexpr int kResubmitOption = 0x106;
constexpr int kCheckOption = 0x107;
constexpr int kInstanceOption = 0x108;
constexpr int kNoLockOption = 0x109;
constexpr int kLogMaxSizeOption = 0x10a;
constexpr int kLogKeepOption = 0x10b;
constexpr int kStrictOption = 0x10c;
constexpr int kFormatOption = 0x10d;
constexpr int kMetricsFileOption = 0x10e;
constexpr int kLeasePeriodOption = 0x10f;
// The null third field makes getopt_long return the fourth as its result, which Parser::Apply then
// switches on. getopt_long also takes an unambiguous beginning of a name: --sta means --status,
// while --st could be --strict too. A new name can therefore make a shortened form that worked
// before ambiguous.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {"set-aside-after", required_argument, nullptr, kSetAsideAfterOption},
    {"workdir", required_argument, nullptr, kWorkDirOption},
    {"status", no_argument, nullptr, kStatusOption},
    {"json", no_argument, nullptr, kJsonOption},
    {"resubmit-interrupted", no_argument, nullptr, kResubmitOption},
    {"check", no_argument, nullptr, kCheckOption},
    {"instance", required_argument, nullptr, kInstanceOption},
    {"no-lock", no_argument, nullptr, kNoLockOption},
    {"log-max-size", required_argument, nullptr, kLogMaxSizeOption},
    {"log-keep", required_argument, nullptr, kLogKeepOption},
    {"strict", no_argument, nullptr, kStrictOption},
    {"format", required_argument, nullptr, kFormatOption},
    {"metrics-file", required_argument, nullptr, kMetricsFileOption},
    // Not in the usage: for tests, which cannot wait lease lives of 30 s.
    {"lease-period", required_argument, nullptr, kLeasePeriodOption},
    {nullptr, 0, nullptr, 0},
};

// The longest connect or answer time-out whose milliseconds fit 32 bits.
constexpr int32_t kMaxTimeoutSeconds = INT32_MAX / 1000;

// Log files kept beside the log when it has a size cap: by default, and at
// most (their names end in ".1" to ".999").
constexpr int32_t kDefaultLogKeep = 5;
constexpr int32_t kMaxLogKeep = 999;

// A size in bytes as the administrator writes it: digits, and optionally K,
// M or G (1024, 1024 * 1024, 1024 * 1024 * 1024). 0 for anything else, for 0 itself and for a
// size past what a file offset holds.
uint64_t readByteSize(const char* text) {
    // The limit is that of a signed 64-bit offset, though the arithmetic is unsigned; every
    // intermediate value below stays within it.
    constexpr uint64_t kMost = INT64_MAX;
    uint64_t number = 0;
    const char* at = text;
    for (; isdigit(static_cast<unsigned char>(*at)); ++at) {
        const uint64_t digit = static_cast<uint64_t>(*at - '0');
        // Tested before multiplying, so that number * 10 + digit cannot pass kMost,
        // 9223372036854775807. With 922337203685477580 read so far, a next digit 7 still fits
        // exactly and an 8 is refused.
        if (number > (kMost - digit) / 10) {
            return 0;
        }
        number = number * 10 + digit;
    }
    // No digit at all: an empty value, "K" alone, or one that starts with a blank or a sign.
    if (at == text) {
        return 0;
    }
    uint64_t unit = 1;
    // The first character after the digits decides: the end of the text means plain bytes, a unit
    // letter sets the factor, anything else refuses the value.
    switch (*at) {
        case '\0':
            break;
        case 'k':
        case 'K':
            unit = uint64_t{1} << 10;
            break;
        case 'm':
        case 'M':
            unit = uint64_t{1} << 20;
            break;
        case 'g':
        case 'G':
            unit = uint64_t{1} << 30;
            break;
        default:
            return 0;
    }
    // Nothing may follow the unit letter: "10K" passes, "10KB" does not. The test of unit comes
    // first because without a letter `at` is already on the terminator, and stepping on would read
    // past the end of the text.
    if (unit != 1 && *++at != '\0') {
        return 0;
    }
    // Dividing the limit instead of multiplying the number avoids the overflow. "10K" gives 10240;
    // "8589934591G" is the largest whole number of G that fits, and "8589934592G", exactly 2^63,
    // gives 0.
    return number > kMost / unit ? 0 : number * unit;
}

// Cuts at every comma and keeps empty pieces: "a,,b" gives "a", "" and "b", "a," gives "a" and "".
// The result has at least one entry, since an empty value gives one empty piece; callers that
// count entries count the empty ones too.
std::vector<std::string> splitAtCommas(std::string_view value) {
    std::vector<std::string> pieces;
    for (;;) {
        size_t comma = value.find(',');
        // Without a comma, find gives npos and substr takes all that is left, so the last piece
        // needs no case of its own.
        pieces.emplace_back(value.substr(0, comma));
        if (comma == std::string_view::npos) {
            return pieces;
        }
        // Drops the piece and its comma. After a trailing comma the rest is empty, and the next
        // turn adds it as the last piece.
        value.remove_prefix(comma + 1);
    }
}

// Whether atoi would read digits from `text`: blanks, a sign, then a digit.
bool startsWithNumber(const char* text) {
    // The casts to unsigned char matter: isspace and isdigit are undefined for negative values,
    // which a plain char above 127 can have.
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    if (*text == '+' || *text == '-') {
        ++text;
    }
    // Only the first digit is looked at: "250ms" passes and is later read as 250, "-1" passes as
    // well, "+-1" and "ms" do not.
    return isdigit(static_cast<unsigned char>(*text)) != 0;
}

// Writes each option straight into the caller's Settings as getopt delivers it, so a refused
// option leaves the earlier ones applied. Checks here concern one value, save for the commands,
// which exclude each other; whatever depends on several options waits for the end of
// Quelmarin_ParseCommandLine. The class itself remembers only what those later checks need and
// Settings does not show.
class Parser {
  public:
    Parser(const char* program, Settings& settings) : program_(program), settings_(settings) {}

    // false when the value is refused (the message is printed).
    bool Apply(int option, const char* value) {
        // The options declared no_argument (--status, --resubmit-interrupted, --check, --json,
        // --strict, --no-lock) come with no text in value, so their cases must not read it.
        switch (option) {
            case 'g':
                return hostAndPort(option, value, settings_.HostGateway, settings_.PortGateway);
            case 'h':
                return hostAndPort(option, value, settings_.HostGateway1, settings_.PortGateway1);
            case 'k':
                return hostAndPort(option, value, settings_.HostGateway2, settings_.PortGateway2);
            case 'n':
                return text(option, value, kNameCapacity, settings_.Name);
            case 'r':
                return text(option, value, kDirectoryCapacity, settings_.RootPathIn);
            case 'o':
                return text(option, value, kDirectoryCapacity, settings_.RootPathOut);
            case 'b':
                return text(option, value, kDirectoryCapacity, settings_.RootPathBackup);
            case 'F':
                return text(option, value, kCodeFarmCapacity, settings_.KeepAliveCodeFarm);
            case 't':
                return list(option, value, kTerminalCount, kTerminalNameCapacity,
                            settings_.Terminals);
            case 'a':
                return list(option, value, kOptionACount, kOptionAEntryCapacity, settings_.OptionA);
            case 'l':
                // Takes effect as soon as the option is met, before the rest of the command line
                // has been judged. The whole value is handed over, the level range after the
                // commas included.
                LOG_Open(1, 1, value);
                // One without a file name keeps the file an earlier one opened.
                logFile_ = logFile_ || (*value != '\0' && *value != ',');
                return true;
            case 'T':
                // Text that is no number would read as 0, a wait that spins.
                if (!startsWithNumber(value)) {
                    LOG_ConsolePrintf(stderr,
                                      "%s: option -T: \"%s\" is not a number of milliseconds\n",
                                      program_, value);
                    return false;
                }
                // A number past 32 bits becomes the nearest limit: 3000000000 waits 2147483647 ms.
                settings_.WaitTimeout = Quelmarin_ReadNumber(value);
                return true;
            case 'p':
                settings_.KeepAliveInterval = Quelmarin_ReadNumber(value);
                return true;
            case 'c':
                settings_.MaxTroqueles = Quelmarin_ReadNumber(value);
                return true;
            case 'w':
                settings_.WaitMode = static_cast<uint16_t>(Quelmarin_ReadNumber(value));
                return true;
            case 'L':
                // Only 1 switches it on. Any other number, and text that is no number and so reads
                // as 0, switches it off again after an earlier -L 1.
                settings_.FixedWidthResponses = Quelmarin_ReadNumber(value) == 1;
                return true;
            case 'i':
                return connectivityHosts(value);
            case 'C':
                // The upper limit is 2147483 s, whose 2147483000 ms still fit an int32_t. The
                // lower limit of 1 also refuses text that is no number, as that reads as 0.
                return seconds(option, value, 1, kMaxTimeoutSeconds, settings_.ConnectTimeout);
            case 'R':
                return seconds(option, value, 1, kMaxTimeoutSeconds, settings_.AnswerTimeout);
            case 'P':
                return seconds(option, value, 0, INT32_MAX, settings_.ForwardPeriod);
            case kSetAsideAfterOption:
                return seconds(option, value, 0, INT32_MAX, settings_.SetAsideAfter);
            case kWorkDirOption:
                // Refused here because an empty WorkDir would look the same as no --workdir at all
                // to anything that reads only the setting.
                if (*value == '\0') {
                    LOG_ConsolePrintf(stderr, "%s: option --workdir: empty directory name\n",
                                      program_);
                    return false;
                }
                settings_.WorkDir = value;
                return true;
            case kStatusOption:
                return command(Settings::RunCommand::Status);
            case kResubmitOption:
                return command(Settings::RunCommand::ResubmitInterrupted);
            case kCheckOption:
                return command(Settings::RunCommand::Check);
            case kJsonOption:
                // The last of --json and --format wins, so the other format's flag is cleared;
                // StatusJson and StatusPrometheus are never both set by the options.
                settings_.StatusJson = true;
                settings_.StatusPrometheus = false;
                return true;
            case kStrictOption:
                settings_.CheckStrict = true;
                return true;
            case kFormatOption:
                return format(value);
            case kMetricsFileOption:
                // Empty: none (an installer passes its property whether set or not).
                return text(option, value, kMetricsFileCapacity, settings_.MetricsFile);
            case kInstanceOption:
                return instanceName(value);
            case kNoLockOption:
                settings_.NoLock = true;
                return true;
            case kLogMaxSizeOption:
                // readByteSize gives 0 for whatever it cannot accept, so 0 can keep its meaning of
                // "no limit given" in LogMaxSize. The setting has already been overwritten when
                // the value is refused, which does not matter as the parse then fails.
                settings_.LogMaxSize = readByteSize(value);
                if (settings_.LogMaxSize == 0) {
                    LOG_ConsolePrintf(
                        stderr,
                        "%s: option --log-max-size: \"%s\" is not a size of 1 byte or more "
                        "(digits, then K, M or G for kibibytes, mebibytes or gibibytes)\n",
                        program_, value);
                    return false;
                }
                return true;
            case kLogKeepOption: {
                // Quelmarin_ReadNumber stops quietly at the first character that is no digit and
                // skips leading blanks. Counting the digits first makes sure the whole value is a
                // number: for "7x" digits is 1 and value[1] is 'x', so it is refused.
                const size_t digits = strspn(value, "0123456789");
                const int32_t number = Quelmarin_ReadNumber(value);
                // A number too long for 32 bits comes back as INT32_MAX and fails the upper limit
                // instead of wrapping into the range. As 0 is refused, a LogKeep of 0 can later be
                // taken to mean that the option was not given.
                if (digits == 0 || value[digits] != '\0' || number < 1 || number > kMaxLogKeep) {
                    LOG_ConsolePrintf(
                        stderr, "%s: option --log-keep: \"%s\" is not a number of files 1 to %d\n",
                        program_, value, kMaxLogKeep);
                    return false;
                }
                settings_.LogKeep = number;
                return true;
            }
            case kLeasePeriodOption: {
                // The same whole-value test as for --log-keep: digits to the end, with no sign,
                // blank or unit.
                const size_t digits = strspn(value, "0123456789");
                const int32_t number = Quelmarin_ReadNumber(value);
                if (digits == 0 || value[digits] != '\0' || number < kLeastLeasePeriodMs ||
                    number > kMostLeasePeriodMs) {
                    LOG_ConsolePrintf(stderr,
                                      "%s: option --lease-period: \"%s\" is not %d to %d "
                                      "milliseconds\n",
                                      program_, value, kLeastLeasePeriodMs, kMostLeasePeriodMs);
                    return false;
                }
                settings_.LeasePeriodMs = number;
                return true;
            }
            default:
                return false;
        }
    }

  private:
    bool command(Settings::RunCommand which) {
        // Run stands for "no command chosen yet". Repeating the same command is accepted; a
        // second, different one is refused whichever comes first.
        if (settings_.Command != Settings::RunCommand::Run && settings_.Command != which) {
            LOG_ConsolePrintf(
                stderr, "%s: --status, --resubmit-interrupted and --check exclude each other\n",
                program_);
            return false;
        }
        settings_.Command = which;
        return true;
    }

    // --format text, json or prometheus; a later one (or --json) replaces it.
    bool format(const char* value) {
        // As a string_view, the comparisons below compare the characters; on the plain pointer
        // they would compare addresses. Case counts: "JSON" is refused.
        const std::string_view name = value;
        if (name != "text" && name != "json" && name != "prometheus") {
            LOG_ConsolePrintf(stderr,
                              "%s: option --format: \"%s\" is not text, json or prometheus\n",
                              program_, value);
            return false;
        }
        // Both flags are set from the one name, so "text" clears whatever an earlier --json or
        // --format chose.
        settings_.StatusJson = name == "json";
        settings_.StatusPrometheus = name == "prometheus";
        // Needed because --format text leaves both flags false, just as if no format had been
        // given; without it the check that --format goes with a command could not see that one.
        formatGiven_ = true;
        return true;
    }

    // An instance name becomes part of paths: letters, digits, "_" and "-".
    bool instanceName(const char* value) {
        size_t length = strlen(value);
        // strspn gives the length of the leading part made of allowed characters, so a result
        // shorter than the value means a forbidden one somewhere. An empty value would pass that
        // test, 0 being equal to 0, and is refused on its own.
        if (length == 0 || length > kInstanceNameCapacity ||
            strspn(value, kInstanceNameCharacters) != length) {
            LOG_ConsolePrintf(
                stderr, "%s: option --instance: \"%s\" is not 1 to %zu letters, digits, _ or -\n",
                program_, value, kInstanceNameCapacity);
            return false;
        }
        settings_.StatusInstance = value;
        return true;
    }

    // Prints the message for an exceeded limit and returns false, so that a caller can refuse in
    // one statement. `why` is the start of a phrase that `limit` completes, such as "value longer
    // than".
    bool refuse(int option, const char* why, size_t limit) {
        // The number of a long option is no printable character, so "-%c" cannot name it.
        // --metrics-file is the one long option that gets here; another one passed to text or list
        // would need its own branch.
        if (option == kMetricsFileOption) {
            LOG_ConsolePrintf(stderr, "%s: option --metrics-file: %s %zu\n", program_, why, limit);
        } else {
            LOG_ConsolePrintf(stderr, "%s: option -%c: %s %zu\n", program_, option, why, limit);
        }
        return false;
    }

    // A value of exactly `capacity` bytes still fits. An empty one is accepted and clears what an
    // earlier occurrence set; the lengths count bytes, not letters.
    bool text(int option, const char* value, size_t capacity, std::string& into) {
        if (strlen(value) > capacity) {
            return refuse(option, "value longer than", capacity);
        }
        into = value;
        return true;
    }

    // "host:port"; without ":" the whole value is the host and the port stays.
    bool hostAndPort(int option, const char* value, std::string& host, int32_t& port) {
        // Splits at the first colon. "-g a:9000 -g b" ends with host b and port 9000, because the
        // second value names no port and leaves the first one's in place.
        const char* colon = strchr(value, ':');
        size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value);
        // Measured before either output is touched, so a refused value changes neither host nor
        // port.
        if (hostLength > kHostCapacity) {
            return refuse(option, "host longer than", kHostCapacity);
        }
        host.assign(value, hostLength);
        if (colon != nullptr) {
            port = Quelmarin_ReadNumber(colon + 1);
        }
        return true;
    }

    // The number of entries and the length of each are checked on a local vector, and only a list
    // that passes whole replaces the previous one. Empty entries count: "T1,,T2" is three.
    bool list(int option, const char* value, size_t count, size_t capacity,
              std::vector<std::string>& into) {
        std::vector<std::string> entries = splitAtCommas(value);
        if (entries.size() > count) {
            return refuse(option, "more entries than", count);
        }
        for (const std::string& entry : entries) {
            if (entry.size() > capacity) {
                return refuse(option, "entry longer than", capacity);
            }
        }
        into = std::move(entries);
        return true;
    }

    // Stricter than list: each entry must have a colon with something before it, so an empty value
    // or a trailing comma is refused too. The entries are kept whole as "host:port"; the part
    // after the colon is not examined here.
    bool connectivityHosts(const char* value) {
        std::vector<std::string> entries = splitAtCommas(value);
        if (entries.size() > kConnectivityHostCount) {
            return refuse('i', "more entries than", kConnectivityHostCount);
        }
        for (const std::string& entry : entries) {
            size_t colon = entry.find(':');
            // A colon at position 0, as in ":80", leaves no host.
            if (colon == std::string::npos || colon == 0) {
                LOG_ConsolePrintf(stderr, "%s: option -i: entry \"%s\" is not host:port\n",
                                  program_, entry.c_str());
                return false;
            }
            // The position of the first colon is also the length of the host before it.
            if (colon > kHostCapacity) {
                return refuse('i', "host longer than", kHostCapacity);
            }
        }
        settings_.ConnectivityHosts = std::move(entries);
        return true;
    }

    // Reads a number of seconds and accepts it only from `least` to `most`, both included. `into`
    // keeps its former value on refusal.
    bool seconds(int option, const char* value, int32_t least, int32_t most, int32_t& into) {
        // The clamping shows at the limits: 3000000000 reads as 2147483647, which -C refuses as
        // above its own limit, while -P, whose limit is that very number, takes it.
        int32_t number = Quelmarin_ReadNumber(value);
        if (number < least || number > most) {
            // --set-aside-after is the only long option that uses this method, and "-%c" could not
            // print its number; a further one needs a branch here.
            if (option == kSetAsideAfterOption) {
                LOG_ConsolePrintf(stderr,
                                  "%s: option --set-aside-after: seconds must be %d to %d\n",
                                  program_, least, most);
            } else {
                LOG_ConsolePrintf(stderr, "%s: option -%c: seconds must be %d to %d\n", program_,
                                  option, least, most);
            }
            return false;
        }
        into = number;
        return true;
    }

  public:
    // Whether a -l named a log file.
    bool LogFile() const { return logFile_; }
    // True for --format only; --json does not count, as it has a check and a message of its own.
    bool FormatGiven() const { return formatGiven_; }

  private:
    // Not copied: it points to argv[0] or to a literal, both of which outlive the parser.
    const char* program_;
    // The caller's object, filled in place; it must already hold the defaults when the first
    // option is applied.
    Settings& settings_;
    bool logFile_ = false;
    bool formatGiven_ = false;
};

}  // namespace

// Reads like atoi, but with a defined result for every text: leading blanks and a sign are taken,
// reading stops at the first other character ("12abc" is 12), no digits give 0, and numbers
// outside 32 bits become INT32_MAX or INT32_MIN. Callers that must tell 0 from text that is no
// number have to look at the text themselves.
int32_t Quelmarin_ReadNumber(const char* text) {
    // strtoll sets errno to ERANGE on overflow; restoring it keeps this function from disturbing
    // an error the caller has yet to report.
    int savedErrno = errno;
    // long long has at least 64 bits on every platform, while long has 32 on Windows, where the
    // comparisons below could never be true. Past even that range strtoll returns its own limit,
    // which is then clamped like any other large number.
    long long number = strtoll(text, nullptr, 10);
    errno = savedErrno;
    if (number > INT32_MAX) {
        return INT32_MAX;
    }
    if (number < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(number);
}

// How the client is stopped and its log reopened, in the platform's terms.
#ifdef _WIN32
#define QUELMARIN_USAGE_STOP                                                                \
    "appears in input-dir, on Ctrl+C, or when the service is stopped; a log file renamed\n" \
    "or deleted is reopened under its name.\n"
// Four lines here print the program name, one %s each; the other platforms' definition must take
// the same number of arguments.
#define QUELMARIN_USAGE_SERVICE_SETUP                                                       \
    "\n"                                                                                    \
    "       %s --install-service [--service-name name] [--account account] [--start]\n"     \
    "                   options\n"                                                          \
    "  --install-service creates or updates the Windows service (default name Quelmarin,\n" \
    "                   account NT AUTHORITY\\LocalService) to run the client with these\n" \
    "                   options, and its event log source\n"                                \
    "       %s --uninstall-service [--service-name name]\n"                                 \
    "  --uninstall-service stops and removes it; the working directory is kept\n"           \
    "       %s --configure-service [--service-name name] [--start] options\n"               \
    "  --configure-service checks the options and sets the delayed start, recovery and\n"   \
    "                   pre-shutdown time-out of a service the installer created\n"         \
    "       %s --stop-service [--service-name name]\n"                                      \
    "  --stop-service   stops the service and waits for it\n"
#else
#define QUELMARIN_USAGE_STOP \
    "appears in input-dir, or on SIGTERM or SIGINT; SIGHUP reopens the log file.\n"
// Each "%.0s" takes one argument and prints none of it. The single call in Quelmarin_PrintUsage
// can thus pass the same arguments on every platform; an %s added to the Windows text needs
// another one here.
#define QUELMARIN_USAGE_SERVICE_SETUP "%.0s%.0s%.0s%.0s"
#endif

// The text is one format string for ten arguments, all the program name: six for the synopsis
// lines written out below and four for QUELMARIN_USAGE_SERVICE_SETUP. A synopsis line added or
// removed must change the argument list with it, and a percent sign in the text would have to be
// doubled.
void Quelmarin_PrintUsage(FILE* out, const char* program) {
    LOG_ConsolePrintf(
        out,
        "Usage: %s -n name -r input-dir -o output-dir [options]\n"
        "\n"
        "Validates the prescription request files dropped into input-dir with the gateway\n"
        "and writes the responses into output-dir. Stops when the file "
        "QUELMARINSTOP.tmp\n" QUELMARIN_USAGE_STOP
        "\n"
        "  -n name          client name, at most 4 characters (packet tag)\n"
        "  -r dir           input directory: request files *.xml and the stop file\n"
        "  -o dir           output directory: response files\n"
        "  -g host[:port]   primary gateway (default localhost:8000)\n"
        "  -h host[:port]   first fallback gateway (default none, port 8000)\n"
        "  -k host[:port]   second fallback gateway (default none, port 8000)\n"
        "  -b dir           backup directory for copies of the requests (default: working "
        "directory)\n"
        "  -t a,b,...       terminal names, at most 16: one request per terminal and pass "
        "(default none)\n"
        "  -T ms            longest wait for a change in input-dir (default 21600000)\n"
        "  -w mode          changes that wake the client: 1 names, 2 names and writes,\n"
        "                   3 names, attributes and writes, other values writes (default 0)\n"
        "  -p seconds       least time between keep-alive messages; -1 disables keep-alive\n"
        "                   and forwarding (default 0)\n"
        "  -P seconds       forwarding period of queued authorizations (default 7200)\n"
        "  -c count         greatest number of troquel codes (one per item) in one request;\n"
        "                   a request of more than two items is refused whatever it says\n"
        "                   (default 2)\n"
        "  -L 1             fixed-width automatic and error responses (default off)\n"
        "  -F code          pharmacy code sent in keep-alive messages (default empty)\n"
        "  -l file[,min,max] log file and level range (default range 1,1)\n"
        "  --log-max-size bytes\n"
        "                   rotate the log file before it grows past this size (K, M or G\n"
        "                   after the number for kibibytes, mebibytes, gibibytes): it is\n"
        "                   renamed file.1, older ones shifted up (default: no limit)\n"
        "  --log-keep count renamed log files kept, file.1 to file.count, 1 to 999; the\n"
        "                   oldest is dropped (default 5)\n"
        "  -i host:port,... hosts of the connectivity test, at most 3\n"
        "                   (default www.google.com:80,www.microsoft.com:80,"
        "www.wikipedia.org:80)\n"
        "  -C seconds       time-out of each connection attempt (default 5)\n"
        "  -R seconds       time-out for the gateway's answer (default 30)\n"
        "  -a a,b,...       accepted and kept, not used\n"
        "  --set-aside-after seconds\n"
        "                   move a request file that stays unreadable and unchanged this\n"
        "                   long into input-dir/quelmarin-rechazados (default 60)\n"
        "  --service        run as a Windows service, under the Service Control Manager\n"
        "                   (Windows only)\n"
        "  --workdir dir    directory of the numbering, queue and marker files and of the\n"
        "                   request copies; the client changes into it (default: the\n"
        "                   directory it was started in)\n"
        "  --no-lock        start even when the directories cannot be locked (a file\n"
        "                   system without locks); a second client on them would then\n"
        "                   send requests twice and give numbers twice\n"
        "  --metrics-file file\n"
        "                   keep the client's metrics in file, in the Prometheus text\n"
        "                   format, for a textfile collector: replaced whole at each\n"
        "                   change (at most every 2 s) and every 15 s (a relative name is\n"
        "                   in the working directory; empty: none)\n"
        "\n"
        "       %s --status [--json] [--workdir dir] [-r input-dir] [-o output-dir]\n"
        "                [-P seconds] [--set-aside-after seconds]\n"
        "       %s --status [--json] [--instance name]\n"
        "       %s --status --format prometheus [--metrics-file file] [--workdir dir]\n"
        "                [-r input-dir] [-n name] [--instance name]\n"
        "  --status         reports on the working directory without changing anything:\n"
        "                   exit 0 all well, 1 something needs a person, 2 the client is\n"
        "                   not running while it is wanted, or a directory is unreadable;\n"
        "                   a request file in input-dir that cannot be read for longer\n"
        "                   than --set-aside-after needs a person; without --workdir on\n"
        "                   an installed system, on every instance\n"
        "  --json           the report as one JSON object (--format json)\n"
        "  --format text|json|prometheus\n"
        "                   the report as text (default), JSON (--json), or metrics in\n"
        "                   the Prometheus text format (client name from -n, else the\n"
        "                   one the client last ran as)\n"
        "  --metrics-file file\n"
        "                   the metrics into file, replaced whole, instead of standard\n"
        "                   output (for a timer feeding a textfile collector)\n"
        "  --instance name  only the installed instance name (default: quelmarin.service)\n"
        "\n"
        "       %s --check [--json] [--strict] [-n name] [-c count] file.xml...\n"
        "  --check          shows, without sending or writing anything, the transaction\n"
        "                   and the packet the client would make of each request file,\n"
        "                   the elements it does not send and its findings, each with a\n"
        "                   code and a severity (error: the gateway refuses the value or\n"
        "                   the client changes it; note: how it travels): exit 0 no\n"
        "                   error, 1 errors, 2 a file unreadable\n"
        "  --strict         with --check, notes count as errors\n"
        "\n"
        "       %s --resubmit-interrupted [--workdir dir] -r input-dir\n"
        "  --resubmit-interrupted\n"
        "                   copies the backup copy of the interrupted request back into\n"
        "                   input-dir under its name and clears the "
        "report\n" QUELMARIN_USAGE_SERVICE_SETUP
        "\n"
        "  --help           this text\n"
        "  --version        the client's version\n",
        program, program, program, program, program, program, program, program, program, program);
}

// Works in three steps: the loop applies the options one by one, the checks after it judge
// combinations, and the switch asks for what the chosen command needs. Combinations wait for the
// end so that options may come in any order. After Fail, Help or Version, settings may be partly
// filled, and a -l met on the way has already been passed to LOG_Open.
CommandLineResult Quelmarin_ParseCommandLine(int argc, char** argv, Settings& settings) {
    // Starts from the defaults, so nothing of a former parse into the same object survives.
    settings = Settings{};
    // 0 rather than 1 makes getopt start over completely, POSIXLY_CORRECT
    // included, as each parse must.
    optind = 0;
    // Lets getopt print its own message for an unknown option or a missing argument; the '?'
    // branch in the loop relies on that and adds none.
    opterr = 1;
    // argv[0] may be absent when argc is 0, and the messages and the usage need a name to print.
    const char* program = argc > 0 ? argv[0] : "quelmarin";
    Parser parser(program, settings);
    for (;;) {
        // GNU getopt moves the arguments that are no options to the end as it goes, so --check
        // accepts its files before, between or after the options. When it returns -1, optind is
        // the index of the first of them.
        int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (option == -1) {
            break;
        }
        // Help and version end the parse at once: what follows them is not looked at, but a bad
        // option before them has already led to Fail. The usage goes to standard output here,
        // being what was asked for.
        if (option == kHelpOption) {
            Quelmarin_PrintUsage(stdout, program);
            return CommandLineResult::Help;
        }
        if (option == kVersionOption) {
            LOG_ConsolePrintf(stdout, "quelmarin %s\n", QUELMARIN_VERSION);
            return CommandLineResult::Version;
        }
        // '?' is an unknown option or a missing argument; getopt has said so.
        if (option == '?' || !parser.Apply(option, optarg)) {
            return CommandLineResult::Fail;
        }
    }
    // Catches --format json as well, since both set StatusJson.
    if (settings.StatusJson && settings.Command != Settings::RunCommand::Status &&
        settings.Command != Settings::RunCommand::Check) {
        LOG_ConsolePrintf(stderr, "%s: option --json goes with --status or --check\n", program);
        return CommandLineResult::Fail;
    }
    if (settings.CheckStrict && settings.Command != Settings::RunCommand::Check) {
        LOG_ConsolePrintf(stderr, "%s: option --strict goes with --check\n", program);
        return CommandLineResult::Fail;
    }
    // JSON without a fitting command was refused above, so this one answers for text and
    // prometheus.
    if (parser.FormatGiven() && settings.Command != Settings::RunCommand::Status &&
        settings.Command != Settings::RunCommand::Check) {
        LOG_ConsolePrintf(stderr, "%s: option --format goes with --status or --check\n", program);
        return CommandLineResult::Fail;
    }
    // Only --check can get here with this flag set, because --format without a command has just
    // been refused. It must stay ahead of the next block, which sets the same flag itself.
    if (settings.StatusPrometheus && settings.Command != Settings::RunCommand::Status) {
        LOG_ConsolePrintf(stderr, "%s: option --format prometheus goes with --status\n", program);
        return CommandLineResult::Fail;
    }
    // With --status the file holds the report instead of standard output, and it is always in the
    // Prometheus format, so --metrics-file alone is enough to choose that format.
    if (!settings.MetricsFile.empty() && settings.Command == Settings::RunCommand::Status) {
        if (settings.StatusJson) {
            LOG_ConsolePrintf(stderr, "%s: option --metrics-file writes the prometheus format\n",
                              program);
            return CommandLineResult::Fail;
        }
        settings.StatusPrometheus = true;
    }
    // Refuses the option for --check and --resubmit-interrupted. An empty file name counts as not
    // given and passes with any command.
    if (!settings.MetricsFile.empty() && settings.Command != Settings::RunCommand::Run &&
        settings.Command != Settings::RunCommand::Status) {
        LOG_ConsolePrintf(stderr, "%s: option --metrics-file goes with the client or --status\n",
                          program);
        return CommandLineResult::Fail;
    }
    if (!settings.StatusInstance.empty() && settings.Command != Settings::RunCommand::Status) {
        LOG_ConsolePrintf(stderr, "%s: option --instance goes with --status\n", program);
        return CommandLineResult::Fail;
    }
    // Must come before the default is filled in below, while a LogKeep other than 0 still proves
    // that --log-keep was given.
    if (settings.LogKeep != 0 && settings.LogMaxSize == 0) {
        LOG_ConsolePrintf(stderr, "%s: option --log-keep goes with --log-max-size\n", program);
        return CommandLineResult::Fail;
    }
    // A limit needs a file to apply to. The parser is asked because Settings does not record the
    // -l option.
    if (settings.LogMaxSize != 0) {
        if (!parser.LogFile()) {
            LOG_ConsolePrintf(stderr, "%s: option --log-max-size needs a log file (-l file)\n",
                              program);
            return CommandLineResult::Fail;
        }
        if (settings.LogKeep == 0) {
            settings.LogKeep = kDefaultLogKeep;
        }
        // Done after the loop because -l, --log-max-size and --log-keep may come in any order;
        // only now are the file, the size and the count all known.
        LOG_SetSizeLimit(settings.LogMaxSize, settings.LogKeep);
    }
    // The commands return from inside the switch, so the demand for a name and both directories at
    // the end concerns the running client alone. --status asks for nothing more.
    switch (settings.Command) {
        case Settings::RunCommand::Status:
            return CommandLineResult::Run;
        case Settings::RunCommand::ResubmitInterrupted:
            // The backup copy goes back into the input directory, which therefore has to be named.
            if (settings.RootPathIn.empty()) {
                LOG_ConsolePrintf(stderr, "%s: --resubmit-interrupted needs -r input-dir\n",
                                  program);
                return CommandLineResult::Fail;
            }
            return CommandLineResult::Run;
        case Settings::RunCommand::Check:
            // What getopt left from optind on are the files to check, taken in the order given;
            // none at all is an error, not an empty report.
            for (int at = optind; at < argc; ++at) {
                settings.CheckFiles.push_back(argv[at]);
            }
            if (settings.CheckFiles.empty()) {
                LOG_ConsolePrintf(stderr, "%s: --check needs one or more request files\n", program);
                return CommandLineResult::Fail;
            }
            return CommandLineResult::Run;
        case Settings::RunCommand::Run:
            break;
    }
    // An option given with an empty value, such as -n "", counts as missing here, since text
    // accepts it and leaves the setting empty.
    if (settings.Name.empty() || settings.RootPathIn.empty() || settings.RootPathOut.empty()) {
        return CommandLineResult::Fail;
    }
    return CommandLineResult::Run;
}
