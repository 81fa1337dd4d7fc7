// The request exchange: one request file, from the input directory to its
// response file.
//
// Order (the gateway and the pharmacy application rely on it):
//   read the file once -> parse those bytes -> backup copy of the same bytes
//   -> claimed in the journal -> delete the request file ->
//   G99 last -> troquel check -> frame -> sent, in the journal ->
//   first gateway that accepts -> G00 (packet only) -> send -> receive the
//   whole answer -> F52/F50/F00 -> response file (or kept pending, or held)
//   -> delivered, in the journal.
//
// Invariants: a request file is deleted only once its claim is on disk; once
// it is deleted, the request ends in a response, the gateway's or the
// client's own (automatic or error), written into the output directory, kept
// pending until it can be, or held in memory and in the journal while the
// loop takes no other request (see driver/pending_responses.h); a request
// that got none is listed as interrupted. The request Tran handed to the
// contingency code never carries G00; every connection opened here is closed
// before the exchange ends.
#include "driver/exchange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "driver/pending_responses.h"
#include "driver/process.h"
#include "driver/signals.h"
#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/journal.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "gatewaycall/gateway_call.h"
#include "intake/answered_files.h"
#include "intake/request_scan.h"
#include "intake/set_aside.h"
#include "log/console.h"
#include "log/event_log.h"
#include "log/log.h"
#include "recovery/interrupted.h"
#include "recovery/request_journal.h"
#include "recovery/request_life.h"
#include "socket/socket.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "xml/request_check.h"
#include "xml/request_reader.h"
#include "xml/response_writer.h"

namespace {

// Room for the answer's Tran (at most the receive area) plus F00 and the
// separators the exchange adds.
constexpr size_t kResponseTranCapacity = kPacketAreaSize + 16;

// 1 when one of the connectivity hosts accepts a connection, else 0.
short connectivityTest(const Settings& settings) {
    for (const std::string& host : settings.ConnectivityHosts) {
        if (SOCKET_TestConnection(host.c_str()) == 1) {
            return 1;
        }
    }
    return 0;
}

void logDeleteFailure(int error, const std::string& path) {
    if (error == ENOENT) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process borrando archivo [%s], ubicacion erronea",
                  path.c_str());
    } else if (error == EACCES || error == EPERM) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process borrando archivo [%s], no pudo accederlo%s",
                  path.c_str(), FILE_HeldByAnother(error) ? ": en uso por otro programa" : "");
    }
}

std::string backupCopy(const Settings& settings, const std::string& bytes,
                       const std::string& filePath, const std::string& fileName) {
    const std::string& directory = settings.BackupDirectory();
    // Not synced: the journal's claim holds the content durably until the
    // request is answered.
    std::string copy = FILE_SaveUnique(bytes, directory, fileName, false);
    if (copy.empty()) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process copia de respaldo de [%s] en [%s]: %s",
                  filePath.c_str(), directory.c_str(), FILE_ErrorText(errno));
    }
    return copy;
}

// The running client counts each own number given.
ContingencySettings withCounters(ContingencySettings settings, Client& client) {
    ClientCounters& counters = client.counters;
    settings.NumberGiven = [&counters](std::string_view number, std::string_view) {
        counters.NumberGiven(std::string(number), static_cast<int64_t>(time(nullptr)));
    };
    return settings;
}

// The exchange of one request file, as a list of named steps (Run). The
// request's life in the journal is `life_`, handed to the response outlet
// for the exchange's length and to the contingency code when it answers:
// every path out of the exchange ends it (RequestLife::End), in a response
// written, kept pending or held, or in the request listed as interrupted.
class Exchange {
  public:
    Exchange(Client& client, int slot, const std::string& fileName)
        : client_(client),
          settings_(client.settings),
          request_(client.request),
          slot_(slot),
          fileName_(fileName),
          filePath_(FILE_JoinPath({client.settings.RootPathIn, fileName})),
          contingency_(withCounters(Quelmarin_ContingencySettings(client.settings), client)),
          life_(client.journal, client.settings.WorkingDirectory,
                client.settings.BackupDirectory()) {
        client_.pendingResponses.Serve(&life_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { client_.pendingResponses.Serve(nullptr); }

    void Run(ProcessClock::time_point slotStart, int64_t& keepAliveClock);
    // Ends the request's life, once its response went where it could.
    void Finish() {
        client_.pendingResponses.Serve(nullptr);
        life_.End();
    }
    // Whether a response was written or kept pending (the gateway's, or the
    // client's own).
    bool Answered() const { return answered_; }
    // Whose response it was, for the counts.
    RequestOutcome Outcome() const { return outcome_; }

  private:
    bool take();
    bool read();
    bool claim();
    void forgetResubmitted();
    void deleteRequestFile();
    bool send(int64_t& keepAliveClock);
    bool answer();
    void logProcessingTime(ProcessClock::time_point slotStart);

    bool troquelCheck();
    bool frame(uint16_t type, const char* tran);
    bool markSent();
    bool connect();
    bool frameForGateway();
    void autoResponse(short flag, const char* code) {
        // "07": the answer never came.
        outcome_ = strcmp(code, "07") == 0 ? RequestOutcome::TimedOut : RequestOutcome::OwnNumber;
        answered_ = Quelmarin_GenAutoResponse(contingency_, request_, slot_, flag, code,
                                              std::time(nullptr), &life_) == 0;
    }

    Client& client_;
    const Settings& settings_;
    RequestState& request_;
    const int slot_;
    const std::string& fileName_;
    const std::string filePath_;
    const ContingencySettings contingency_;
    RequestLife life_;
    GatewayCall call_{"Quelmarin_Process", Quelmarin_GatewayWatch(&client_.counters)};
    struct stat info_ = {};  // the request file's size and time when taken
    std::string bytes_;      // its content, read once
    std::string gatewayName_;
    int gatewayIndex_ = -1;
    int packetType_ = -1;
    unsigned char packet_[kPacketAreaSize];
    int packetLength_ = -1;
    bool answered_ = false;
    RequestOutcome outcome_ = RequestOutcome::OwnNumber;
    JournalEntry entry_;
};

// The steps, in the order the journal's promises and the gateway need.
void Exchange::Run(ProcessClock::time_point slotStart, int64_t& keepAliveClock) {
    memset(request_.Tran, 0, sizeof request_.Tran);
    request_.FileName = fileName_;
    LOG_Write(LOG_INFO, "Quelmarin_Process procesando archivo [%s]", filePath_.c_str());
    if (!take() || !read() || !claim()) {
        return;
    }
    forgetResubmitted();
    deleteRequestFile();
    if (!send(keepAliveClock) || !answer()) {
        return;
    }
    client_.gatewayOutage.Reached();
    logProcessingTime(slotStart);
}

// Take: the request file's bytes, read once, with its size and time taken
// first (a write after them shows as a change). false, the file left where
// it is, when its response could not be written under its name (the file
// would be deleted before its answer is written), when it is too big, or
// when it cannot be read now; each is passed over by the scan until it
// changes.
bool Exchange::take() {
    if (const std::string tooLong = Quelmarin_ResponsePathTooLong(settings_, fileName_);
        !tooLong.empty()) {
        struct stat unusable = {};
        stat(filePath_.c_str(), &unusable);
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process archivo [%s] no tomado: su respuesta no cabe en la ruta "
                  "[%s]",
                  filePath_.c_str(), tooLong.c_str());
        client_.passedOver.Mark(fileName_, unusable, PassedOverFiles::Reason::Unusable);
        return false;
    }
    if (stat(filePath_.c_str(), &info_) == 0 &&
        FILE_ReadWhole(filePath_, bytes_, kMaxRequestFileSize) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EFBIG) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process archivo [%s] de mas de %zu bytes",
                  filePath_.c_str(), kMaxRequestFileSize);
        client_.passedOver.Mark(fileName_, info_, PassedOverFiles::Reason::Unusable);
    } else if (error != ENOENT) {
        Quelmarin_PassOverLockedFile(settings_.RootPathIn, client_.passedOver, fileName_, info_,
                                     error);
    }
    return false;
}

// Read: the bytes taken, parsed into the request Tran and document. false
// when they are no request (a file still being written, say): passed over
// until it changes, no copy kept, the files behind it not held back.
bool Exchange::read() {
    const time_t readStart = time(nullptr);
    if (Quelmarin_ReadFileInput(request_, filePath_.c_str(), bytes_) == -1) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process ReadFileInput file [%s]", filePath_.c_str());
        client_.passedOver.Mark(fileName_, info_, PassedOverFiles::Reason::Unusable);
        return false;
    }
    LOG_ConsolePrintf(stdout, "\t\tSe tardo %f segundos en leer archivo xml\n",
                      difftime(time(nullptr), readStart));
    fflush(stdout);
    Quelmarin_LogRequestFindings(request_.CurrentDocument.get(), bytes_, request_.Tran,
                                 filePath_);
    return true;
}

// Claim: the backup copy of the same bytes, and the request claimed in the
// journal with its content and what the output held under its name. Never
// deleted before it can be brought back: false when the claim cannot be
// recorded (a full disk, no inodes, a read-only directory), the request left
// where it is and tried again after a back-off.
bool Exchange::claim() {
    entry_.id = Quelmarin_NewRequestId();
    entry_.name = fileName_;
    entry_.backupPath = backupCopy(settings_, bytes_, filePath_, fileName_);
    entry_.content = bytes_;
    entry_.hasContent = true;
    entry_.before.identity = FILE_Identity(FILE_JoinPath({settings_.RootPathOut, fileName_}));
    entry_.before.pendingFloor = client_.pendingResponses.NextSequence();
    if (life_.Claim(entry_) != 0) {
        const int error = errno;
        if (client_.loop.ClaimError != error) {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_Process archivo [%s] no tomado: no se pudo registrar en [%s]: "
                      "%s; queda en la entrada",
                      filePath_.c_str(), kJournalFileName, FILE_ErrorText(error));
            EVENT_Report(EventId::RequestsBlocked,
                         "request [%s] not taken: [%s] cannot be written: %s", filePath_.c_str(),
                         kJournalFileName, strerror(error));
        }
        client_.loop.ClaimError = error;
        if (!entry_.backupPath.empty()) {
            unlink(entry_.backupPath.c_str());
        }
        client_.passedOver.Mark(fileName_, info_, PassedOverFiles::Reason::Locked);
        return false;
    }
    if (client_.loop.ClaimError != 0) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process [%s] se puede registrar otra vez",
                  kJournalFileName);
        client_.loop.ClaimError = 0;
    }
    return true;
}

// Forget the resubmitted: a request resubmitted from the list of
// interrupted ones leaves the list as it is taken again (a resubmission
// stopped before clearing its entry included). Another prescription reusing
// the name settles nothing: only the same content does.
void Exchange::forgetResubmitted() {
    const int resubmitted = Quelmarin_ForgetResubmitted(settings_.WorkingDirectory, fileName_,
                                                        bytes_, entry_.backupPath);
    if (resubmitted > 0) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_Process la receta interrumpida [%s] fue reenviada; se quita de [%s]",
                  fileName_.c_str(), kInterruptedListName);
    } else if (resubmitted < 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process quitando [%s] de [%s]: %s", fileName_.c_str(),
                  kInterruptedListName, FILE_ErrorText(errno));
    }
}

// Delete: the request file goes before any contact with the gateway. One
// that cannot be deleted is answered all the same, once: marked answered,
// here and on disk for the next start, and left alone while it is unchanged.
void Exchange::deleteRequestFile() {
    if (FILE_Delete(filePath_) == 0) {
        return;
    }
    logDeleteFailure(errno, filePath_);
    // Stamped as it is now, the bytes just answered.
    stat(filePath_.c_str(), &info_);
    client_.passedOver.Mark(fileName_, info_, PassedOverFiles::Reason::Answered);
    Quelmarin_KeepAnsweredFile(settings_.WorkingDirectory, client_.answeredFiles, fileName_, info_,
                               bytes_);
    LOG_Write(LOG_WARNING,
              "Quelmarin_Process archivo [%s] no se pudo borrar; se responde una sola vez y queda "
              "sin tocar mientras no cambie",
              filePath_.c_str());
}

// Send: G99 last, the troquel check, the frame, the sent step on record, the
// first gateway that accepts, G00 in the packet, the packet sent; a send
// restarts `keepAliveClock`. false when the request was answered otherwise
// (the error response of the troquel check, or the client's own when the
// gateway cannot be reached): the exchange ends there.
bool Exchange::send(int64_t& keepAliveClock) {
    // The gateway expects G99 last.
    packetType_ = Quelmarin_MoveTransactionTypeLast(request_.Tran, sizeof request_.Tran);
    if (!troquelCheck()) {
        return false;
    }
    if (packetType_ == -1 || !frame(static_cast<uint16_t>(packetType_), request_.Tran)) {
        autoResponse(1, "01");
        LOG_Write(LOG_ERROR, "Quelmarin_Process TRX_MakePacket");
        return false;
    }
    if (!markSent()) {
        autoResponse(1, "01");
        return false;
    }
    if (!connect()) {
        client_.gatewayOutage.Failed();
        autoResponse(connectivityTest(settings_), "01");
        LOG_Write(LOG_ERROR, "Quelmarin_Process conectandose al gateway en [%s]",
                  gatewayName_.c_str());
        return false;
    }
    if (!frameForGateway()) {
        autoResponse(1, "01");
        LOG_Write(LOG_ERROR, "Quelmarin_Process TRX_MakePacket");
        return false;
    }
    if (!call_.Send(packet_, packetLength_)) {
        autoResponse(connectivityTest(settings_), "01");
        LOG_Write(LOG_ERROR, "Quelmarin_Process SOCKET_Send");
        return false;
    }
    keepAliveClock = client_.callees.Now();
    LOG_Write(LOG_INFO, "Hubo validacion , entonces se reinicializa timer");
    call_.LogSent(packet_);
    return true;
}

void Exchange::logProcessingTime(ProcessClock::time_point slotStart) {
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ProcessClock::now() - slotStart)
                .count()) /
        1000;
    LOG_Write(LOG_DEBUG, "%s", "");
    LOG_Write(LOG_DEBUG, "Quelmarin_Process tardo %lf segundos en procesar una receta", seconds);
    LOG_Write(LOG_DEBUG, "%s", "");
}

bool Exchange::frame(uint16_t type, const char* tran) {
    memset(packet_, 0, sizeof packet_);
    packetLength_ = TRX_MakePacket(type, settings_.Name.c_str(), tran, packet_, sizeof packet_);
    return packetLength_ != -1;
}

// G00 names the gateway that accepted, in the packet only: the request Tran
// stays as it was for the automatic response and the queue.
bool Exchange::frameForGateway() {
    char marked[kRequestTranSize];
    snprintf(marked, sizeof marked, "%s", request_.Tran);
    const char gatewayDigit[2] = {static_cast<char>('0' + gatewayIndex_), '\0'};
    const size_t before = strlen(marked);
    TRX_TranPutfield(marked, sizeof marked, "G00", gatewayDigit);
    TRX_TranPutSeparator(marked, sizeof marked);
    const size_t after = strlen(marked);
    return after > before && marked[after - 1] == '|' &&
           frame(static_cast<uint16_t>(packetType_), marked);
}

// The troquel codes are the request's, one per item.
bool Exchange::troquelCheck() {
    const TroquelCheck check =
        Quelmarin_CheckTroquelCodes(request_.TroquelCodes, settings_.MaxTroqueles);
    if (check != TroquelCheck::Passed) {
        outcome_ = RequestOutcome::Error;
    }
    switch (check) {
        case TroquelCheck::Passed:
            return true;
        case TroquelCheck::TooMany:
            answered_ = Quelmarin_GenErrorResponse(contingency_, request_, slot_, "ND",
                                                   "N\xfamero de Troqueles invalido") == 0;
            LOG_Write(LOG_ERROR, "Quelmarin_Process N\xfamero de Troqueles invalido");
            return false;
        case TroquelCheck::BadFormat:
            answered_ = Quelmarin_GenErrorResponse(contingency_, request_, slot_, "ND",
                                                   "Formato de Troquel invalido") == 0;
            LOG_Write(LOG_ERROR, "Quelmarin_Process Formato de Troquel invalido");
            return false;
    }
    return false;
}

// From here the request may reach the gateway: that is on record first, and
// so is its file's deletion, which a power cut would otherwise undo, bringing
// the file back to be sent again.
bool Exchange::markSent() {
    if (life_.Sent() != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process [%s] no se envia: no se pudo registrar en [%s]: %s",
                  fileName_.c_str(), kJournalFileName, FILE_ErrorText(errno));
        return false;
    }
    // The journal's sync carried the deletion when the input directory is on
    // its file system and that file system commits directory changes in
    // order (ext4, XFS); elsewhere the directory is synced itself.
    if (!FILE_SyncCarriesDirectoryChanges(settings_.RootPathIn, settings_.WorkingDirectory) &&
        FILE_SyncDirectory(settings_.RootPathIn) != 0) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process sincronizando [%s]: %s",
                  settings_.RootPathIn.c_str(), FILE_ErrorText(errno));
    }
    return true;
}

// One attempt per gateway, in order, without pause.
bool Exchange::connect() {
    const std::string* hosts[] = {&settings_.HostGateway, &settings_.HostGateway1,
                                  &settings_.HostGateway2};
    const int32_t ports[] = {settings_.PortGateway, settings_.PortGateway1, settings_.PortGateway2};
    for (int index = 0; index < 3; ++index) {
        if (hosts[index]->empty()) {
            continue;  // not given: an empty name would resolve to this machine on Windows
        }
        gatewayName_ = GATEWAY_Name(*hosts[index], ports[index]);
        if (call_.Open(gatewayName_)) {
            gatewayIndex_ = index;
            return true;
        }
    }
    return false;
}

// Answer: receives the gateway's answer and writes the response file, the
// gateway's or, when the answer lacks F52 or never came, the client's own.
// false when no answer came (the exchange then reports no processing time).
bool Exchange::answer() {
    unsigned char received[kPacketAreaSize];
    const char* tran = "";
    if (!call_.Receive(received, sizeof received, tran)) {
        autoResponse(connectivityTest(settings_), "07");
        LOG_Write(LOG_ERROR, "Quelmarin_Process SOCKET_Receive");
        return false;
    }
    // Shown as a date and time: the calendar clock.
    client_.loop.LastGatewayContact = static_cast<int64_t>(time(nullptr));
    char response[kResponseTranCapacity] = {};
    snprintf(response, sizeof response, "%s", tran);

    if (!TRX_TranHasField(response, "F52")) {
        autoResponse(1, "03");
        LOG_Write(LOG_ERROR, "Quelmarin_Process no existe campo F52 en el mensaje de respuesta");
        return true;
    }
    char F50[kTranResultAreaSize] = {};
    TRX_TranGetField(response, "F50", F50, sizeof F50);
    const bool processed = strcmp(F50, "VS") == 0 || strcmp(F50, "VP") == 0;
    outcome_ = processed ? RequestOutcome::Accepted : RequestOutcome::Refused;
    TRX_TranPutfield(response, sizeof response, "F00", processed ? "00" : "01");
    TRX_TranPutSeparator(response, sizeof response);

    const std::string outputPath = FILE_JoinPath({settings_.RootPathOut, fileName_});
    if (Quelmarin_WriteFileOutput(request_, outputPath.c_str(), response) == -1) {
        LOG_Write(LOG_ERROR, "Quelmarin_Process WriteFileOutput");
    } else {
        answered_ = true;
    }
    return true;
}

}  // namespace

void Quelmarin_ProcessRequest(Client& client, int slot, const std::string& fileName,
                              ProcessClock::time_point slotStart, int64_t& keepAliveClock) {
    if (!FILE_IsPlainName(fileName)) {
        LOG_Write(LOG_WARNING, "Quelmarin_Process nombre de archivo rechazado [%s]",
                  fileName.c_str());
        return;
    }
    client.request.Outlet = &client.pendingResponses;
    const uint64_t keptBefore = client.pendingResponses.Kept();
    Exchange exchange(client, slot, fileName);
    exchange.Run(slotStart, keepAliveClock);
    exchange.Finish();
    // Nothing of this request outlives its exchange, and its log lines are
    // written out with it.
    client.request.CurrentDocument.reset();
    if (exchange.Answered()) {
        ++client.loop.Answered;
        client.counters.CountRequest(exchange.Outcome());
        const std::string outputPath = FILE_JoinPath({client.settings.RootPathOut, fileName});
        // A response kept pending was logged where it went instead.
        if (client.pendingResponses.Kept() == keptBefore) {
            LOG_Write(LOG_INFO, "Quelmarin_Process respuesta grabada en [%s]", outputPath.c_str());
        }
    }
    LOG_Flush();
}

namespace {

// Whether an entry reads as a non-zero number the way atoi reads it (leading
// blanks and a sign allowed, the digits up to the first other character),
// without atoi's overflow on a long run of digits.
bool readsAsNonZero(std::string_view entry) {
    size_t at = 0;
    while (at < entry.size() && isspace(static_cast<unsigned char>(entry[at]))) {
        ++at;
    }
    if (at < entry.size() && (entry[at] == '+' || entry[at] == '-')) {
        ++at;
    }
    for (; at < entry.size() && isdigit(static_cast<unsigned char>(entry[at])); ++at) {
        if (entry[at] != '0') {
            return true;
        }
    }
    return false;
}

}  // namespace

TroquelCheck Quelmarin_CheckTroqueles(std::string_view troqueles, int32_t maxTroqueles) {
    size_t width = 0;
    for (size_t candidate : {51, 52, 53}) {
        if (troqueles.size() % candidate == 0) {
            width = candidate;
            break;
        }
    }
    if (width == 0) {
        return TroquelCheck::BadFormat;
    }
    int64_t count = 0;
    for (size_t at = 0; at < troqueles.size(); at += width) {
        if (readsAsNonZero(troqueles.substr(at, width))) {
            ++count;
        }
    }
    return count > maxTroqueles ? TroquelCheck::TooMany : TroquelCheck::Passed;
}

TroquelCheck Quelmarin_CheckTroquelCodes(const std::vector<std::string>& codes,
                                         int32_t maxTroqueles) {
    if (codes.size() > kMaxRequestItems) {
        return TroquelCheck::TooMany;
    }
    std::string entries;
    for (const std::string& code : codes) {
        if (code.size() > kTroquelEntryWidth) {
            return TroquelCheck::BadFormat;
        }
        entries += std::string(kTroquelEntryWidth - code.size(), '0') + code;
    }
    return Quelmarin_CheckTroqueles(entries, maxTroqueles);
}

ContingencySettings Quelmarin_ContingencySettings(const Settings& settings) {
    ContingencySettings contingency;
    contingency.Name = settings.Name;
    contingency.RootPathOut = settings.RootPathOut;
    contingency.FixedWidthResponses = settings.FixedWidthResponses;
    contingency.HostGateway = settings.HostGateway;
    contingency.PortGateway = settings.PortGateway;
    contingency.Terminals = settings.Terminals;
    contingency.WorkingDirectory = settings.WorkingDirectory;
    return contingency;
}

int Quelmarin_ForwardQueue(Client& client) {
    ContingencySettings contingency = Quelmarin_ContingencySettings(client.settings);
    contingency.Counters = &client.counters;
    // A SIGTERM, a service stop or the stop file: signals are held outside
    // the waits, so the ones that arrived are let in here.
    const std::string stopPath = FILE_JoinPath({client.settings.RootPathIn, kStopFileName});
    contingency.StopRequested = [stopPath] {
        Quelmarin_DeliverSignals();
        return Quelmarin_StopSignal() != 0 || FILE_PathTaken(stopPath);
    };
    GatewayOutage& outage = client.gatewayOutage;
    contingency.GatewayContact = [&outage](bool reached) {
        if (reached) {
            outage.Reached();
        } else {
            outage.Failed();
        }
    };
    contingency.Forwarding = &client.forwarding;
    return Quelmarin_EnviarRecetasPreautorizadas(contingency);
}

ClientCallees Quelmarin_ClientCallees() {
    ClientCallees callees = Quelmarin_DefaultCallees();
    callees.ProcessRequest = Quelmarin_ProcessRequest;
    callees.MensajeDeVida = Quelmarin_MensajeDeVida;
    callees.EnviarRecetasPreautorizadas = Quelmarin_ForwardQueue;
    return callees;
}
