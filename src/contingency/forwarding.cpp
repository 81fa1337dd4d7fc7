// Forwarding of the queue of automatically authorized requests to the gateway.
//
// A call takes the records in file order, one connection each to the primary
// gateway, and stops at the first failure of an exchange or after 5 records
// dealt with. A record is consumed when the gateway accepted it or when it
// can never be sent (unknown transaction type, torn or without the client's
// own authorization number last, too long for a packet); records that can
// never be sent are kept aside in "trxautorespinvalid.txt" rather than lost.
// A record the gateway refuses stays queued, behind the records still
// waiting, so that it holds none of them back. After each record dealt with,
// and before the next is sent, the queue is replaced whole by what remains
// (temporary file, fsync, rename, directory sync): a kill or a power cut sends
// again at most the one record that was in flight. When the queue cannot be
// rewritten (the disk full), nothing more is sent, and the records the
// gateway accepted are remembered for the run (ForwardingMemory): the next
// call takes them off the queue without sending them again. A drained queue
// is removed here, durably. A stop asked for meanwhile ends the call after the record in
// flight, whose answer is awaited at most the answer time-out.
//
// An older client rewrote the queue through "trxautoresp.tmp" and could leave
// it behind; its records are taken into the queue before the queue is read.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/whole_file.h"
#include "gatewaycall/gateway_call.h"
#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

// Room behind a record for the rewritten G99 and its separators.
constexpr size_t kRecordSlack = 32;

void setAside(const std::string& workDir, const std::string& line) {
    if (line.empty()) {
        return;
    }
    const std::string path = QUEUE_SetAsidePath(workDir);
    if (QUEUE_SetAside(workDir, line) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas grabando archivo [%s]",
                  path.c_str());
    } else {
        LOG_Write(LOG_WARNING, "Quelmarin_EnviarRecetasPreautorizadas registro apartado en [%s]",
                  path.c_str());
    }
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

int Quelmarin_TakeInLeftoverQueue(const ContingencySettings& settings) {
    const std::string queuePath = QUEUE_Path(settings.WorkingDirectory);
    const std::string leftoverPath = QUEUE_LeftoverPath(settings.WorkingDirectory);
    if (!exists(leftoverPath)) {
        return 0;
    }
    std::vector<std::string> leftover;
    std::vector<std::string> queued;
    if (!FILE_ReadLines(leftoverPath, leftover) ||
        (QUEUE_Exists(settings.WorkingDirectory) &&
         !QUEUE_ReadLines(settings.WorkingDirectory, queued))) {
        LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas leyendo archivos [%s] y [%s]",
                  leftoverPath.c_str(), queuePath.c_str());
        return -1;
    }
    // Its records were taken from the front of the queue: they go first. A
    // record carries a number of its own, so a line found in both is one
    // record, kept once.
    std::vector<std::string> merged;
    std::set<std::string> seen;
    for (const std::vector<std::string>* lines : {&leftover, &queued}) {
        for (const std::string& line : *lines) {
            if (!line.empty() && seen.insert(line).second) {
                merged.push_back(line);
            }
        }
    }
    if (QUEUE_Replace(settings.WorkingDirectory, merged) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas reescribiendo archivo %s: %s",
                  kQueueFileName, FILE_ErrorText(errno));
        return -1;
    }
    if (FILE_RemoveDurable(leftoverPath) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas borrando archivo [%s]: %s",
                  leftoverPath.c_str(), FILE_ErrorText(errno));
        return -1;
    }
    LOG_Write(LOG_WARNING,
              "Quelmarin_EnviarRecetasPreautorizadas %zu registros de [%s] tomados en la cola "
              "[%s]",
              leftover.size(), leftoverPath.c_str(), queuePath.c_str());
    return 0;
}

int Quelmarin_EnviarRecetasPreautorizadas(const ContingencySettings& settings) {
    LOG_Write(LOG_DEBUG, "Quelmarin_EnviarRecetasPreautorizadas Entry");
    const std::string& workDir = settings.WorkingDirectory;
    const std::string GatewayName = GATEWAY_Name(settings.HostGateway, settings.PortGateway);
    int result = 0;
    // Records dealt with in this call, from the front of the queue: sent
    // (accepted or refused) or set aside.
    size_t processed = 0;
    std::vector<std::string> refused;

    if (Quelmarin_TakeInLeftoverQueue(settings) != 0) {
        // The queue as it is might hold records the leftover holds too:
        // forwarding it now could send them twice.
        LOG_Write(LOG_DEBUG, "Quelmarin_EnviarRecetasPreautorizadas Exit RetCode=[%d]", -1);
        return -1;
    }
    std::vector<std::string> lines;
    if (!QUEUE_ReadLines(workDir, lines)) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_EnviarRecetasPreautorizadas abriendo archivo de recetas "
                  "preautorizadas para lectura");
        result = -1;
    }
    // The queue on disk follows every record dealt with before the next is
    // sent: what remains, then the refused records.
    size_t settledAt = 0;
    auto settle = [&] {
        if (processed == settledAt) {
            return true;
        }
        std::vector<std::string> remaining(lines.begin() + static_cast<std::ptrdiff_t>(processed),
                                           lines.end());
        remaining.insert(remaining.end(), refused.begin(), refused.end());
        if (QUEUE_Replace(workDir, remaining) != 0) {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_EnviarRecetasPreautorizadas reescribiendo archivo %s: %s",
                      kQueueFileName, FILE_ErrorText(errno));
            return false;
        }
        if (settings.Forwarding != nullptr) {
            for (size_t gone = settledAt; gone < processed; ++gone)
                settings.Forwarding->acceptedStillQueued.erase(QUEUE_RecordNumber(lines[gone]));
        }
        settledAt = processed;
        return true;
    };
    for (size_t next = 0; result == 0 && next < lines.size(); ++next) {
        const std::string& line = lines[next];
        if (!settle()) {
            // Sending on would send again, later, what the gateway took.
            result = -1;
            break;
        }
        if (settings.StopRequested && settings.StopRequested()) {
            LOG_Write(LOG_INFO,
                      "Quelmarin_EnviarRecetasPreautorizadas se pidio detener el cliente; los "
                      "registros restantes siguen en la cola");
            result = -1;
            break;
        }
        if (processed == kForwardedPerCall) {
            result = -1;
            LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas envio 5 recetas y sale");
            break;
        }
        // A record the client wrote ends with its own authorization number;
        // one that does not was cut short (its last G52 may be a piece of the
        // number, or the request's own reference).
        const std::string number = QUEUE_RecordNumber(line);
        if (number.empty()) {
            LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas registro incompleto");
            setAside(workDir, line);
            ++processed;
            continue;
        }
        if (settings.Forwarding != nullptr &&
            settings.Forwarding->acceptedStillQueued.count(number) != 0) {
            LOG_Write(LOG_WARNING,
                      "Quelmarin_EnviarRecetasPreautorizadas autorizacion [%s] ya aceptada por el "
                      "gateway; sale de la cola sin enviarse otra vez",
                      number.c_str());
            ++processed;
            continue;
        }
        std::vector<char> record(line.begin(), line.end());
        record.resize(line.size() + kRecordSlack, '\0');
        char TipoTransaccion[7] = {};
        TRX_TranGetField(record.data(), "G99", TipoTransaccion, sizeof TipoTransaccion);
        const TransactionType* type = TRX_TransactionOf(TipoTransaccion);
        if (type == nullptr) {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_EnviarRecetasPreautorizadas Tipo de transaccion invalido");
            setAside(workDir, line);
            ++processed;
            continue;
        }
        // Records answered by the client itself carry the response's message
        // type; the gateway expects the request's, as the last field.
        if (strcmp(TipoTransaccion, type->requestType) != 0) {
            TRX_TranDelField(record.data(), "G99");
            TRX_TranPutfield(record.data(), record.size(), "G99", type->requestType);
            TRX_TranPutSeparator(record.data(), record.size());
        }

        unsigned char packet[kPacketAreaSize] = {};
        int Len = TRX_MakePacket(type->packetType, settings.Name.c_str(), record.data(), packet,
                                 sizeof packet);
        if (Len == -1) {
            LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas TRX_MakePacket");
            if (!settings.Name.empty() &&
                strlen(record.data()) + kPacketHeaderSize + 1 > sizeof packet) {
                // Too long for any packet: it would hold the queue up for good.
                setAside(workDir, line);
                ++processed;
                continue;
            }
            result = -1;
            break;
        }

        GatewayCall call("Quelmarin_EnviarRecetasPreautorizadas",
                         Quelmarin_GatewayWatch(settings.Counters));
        if (!call.Open(GatewayName)) {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_EnviarRecetasPreautorizadas conectandose al gateway en [%s]",
                      GatewayName.c_str());
            if (settings.GatewayContact) {
                settings.GatewayContact(false);
            }
            result = -1;
            break;
        }
        if (!call.Send(packet, Len)) {
            LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas SOCKET_Send");
            result = -1;
            break;
        }
        call.LogSent(packet);
        if (settings.Counters != nullptr) {
            settings.Counters->Forwarded();
        }

        unsigned char answer[kPacketAreaSize];
        const char* responseTran = "";
        if (!call.Receive(answer, sizeof answer, responseTran)) {
            LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas SOCKET_Receive");
            result = -1;
            break;
        }
        if (settings.GatewayContact) {
            settings.GatewayContact(true);
        }

        // An answer without a Tran says nothing about the record: send it again.
        if (*responseTran == '\0') {
            LOG_Write(LOG_ERROR,
                      "Quelmarin_EnviarRecetasPreautorizadas respuesta vacia del gateway");
            result = -1;
            break;
        }
        char CodResp[kTranResultAreaSize] = {};
        TRX_TranGetField(responseTran, "F50", CodResp, sizeof CodResp);
        if (settings.Counters != nullptr) {
            settings.Counters->ForwardAnswered(number, strcmp(CodResp, "ER") != 0,
                                               static_cast<int64_t>(std::time(nullptr)));
        }
        if (strcmp(CodResp, "ER") == 0) {
            // Refused: it waits behind the others rather than in front of them.
            LOG_Write(LOG_ERROR,
                      "Quelmarin_EnviarRecetasPreautorizadas dio error en la validacion");
            LOG_Write(LOG_ERROR,
                      "Quelmarin_EnviarRecetasPreautorizadas autorizacion [%s] rechazada, sigue "
                      "en la cola",
                      number.c_str());
            // Counted, so that a record the gateway keeps refusing reaches a
            // person rather than being sent for ever.
            if (QUEUE_RecordRefusal(workDir, number, responseTran,
                                    static_cast<long long>(std::time(nullptr))) != 0) {
                LOG_Write(LOG_WARNING,
                          "Quelmarin_EnviarRecetasPreautorizadas grabando archivo [%s]: %s",
                          kRefusalsFileName, FILE_ErrorText(errno));
            }
            refused.push_back(line);
            ++processed;
            continue;
        }
        if (QUEUE_KeepAccepted(workDir, responseTran) != 0) {
            LOG_Write(LOG_WARNING, "Quelmarin_EnviarRecetasPreautorizadas grabando archivo [%s]",
                      QUEUE_AcceptedPath(workDir).c_str());
        }
        QUEUE_ForgetRefusals(workDir, number);
        if (settings.Forwarding != nullptr)
            settings.Forwarding->acceptedStillQueued.insert(number);
        ++processed;
    }

    if (!settle() || !refused.empty()) {
        result = -1;
    }
    if (result == 0 && QUEUE_Remove(workDir) != 0) {
        // Every record was dealt with: the queue goes, and stays gone after
        // a power loss.
        LOG_Write(LOG_ERROR, "Quelmarin_EnviarRecetasPreautorizadas borrando archivo %s: %s",
                  kQueueFileName, FILE_ErrorText(errno));
        result = -1;
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_EnviarRecetasPreautorizadas Exit RetCode=[%d]", result);
    return result;
}
