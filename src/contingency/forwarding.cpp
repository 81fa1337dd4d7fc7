// Forwarding of the queue of automatically authorized requests to the gateway.
//
// The queue shrinks only from the front: a call takes the records in file
// order, one connection each to the primary gateway, and stops at the first
// failure or after 5 consumed records. A record is consumed when the gateway
// accepted it or when it can never be sent (unknown transaction type, torn,
// too long for a packet); records that can never be sent are kept aside in
// "trxautorespinvalid.txt" rather than lost. The queue is then replaced whole
// by what remains (temporary file, fsync, rename): at every moment
// "trxautoresp.txt" holds either the old queue or the new one.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "file/durable.h"
#include "file/file.h"
#include "log/log.h"
#include "socket/socket.h"
#include "trx/packet.h"
#include "trx/tran.h"

namespace {

constexpr int kMaxRecordsPerCall = 5;

// Room behind a record for the rewritten G99 and its separators.
constexpr size_t kRecordSlack = 32;

struct TransactionType {
    const char* queued;
    uint16_t packetType;
    const char* sent;
};

// Records answered by the client itself carry the response's message type;
// the gateway expects the request's, as the last field.
constexpr TransactionType kTransactionTypes[] = {
    {"000020", 1, "000020"},
    {"000010", 3, "000010"},
    {"000021", 1, "000020"},
    {"000011", 3, "000010"},
};

const TransactionType* findType(const char* queued) {
    for (const TransactionType& type : kTransactionTypes) {
        if (strcmp(type.queued, queued) == 0) {
            return &type;
        }
    }
    return nullptr;
}

void setAside(const std::string& path, const std::string& record) {
    if (!record.empty() && FILE_AppendDurable(path, record + std::string(kLineEnd)) != 0) {
        LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas grabando archivo [%s]", path.c_str());
    }
}

// Replaces the queue by its lines from `consumed` on.
void dropConsumedRecords(const std::string& queuePath, int consumed) {
    std::ifstream in(queuePath, std::ios::binary);
    if (!in) {
        return;
    }
    std::string remaining;
    std::string line;
    for (int number = 0; std::getline(in, line); ++number) {
        if (number >= consumed) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            remaining += line;
            remaining += kLineEnd;
        }
    }
    in.close();
    if (FILE_WriteWhole(queuePath, remaining) != 0) {
        LOG_Write(17,
                  "Quelmarin_EnviarRecetasPreautorizadas reescribiendo archivo trxautoresp.txt: %s",
                  strerror(errno));
    }
}

}  // namespace

int Quelmarin_EnviarRecetasPreautorizadas(const ContingencySettings& settings) {
    LOG_Write(77, "Quelmarin_EnviarRecetasPreautorizadas Entry");
    const std::string queuePath = FILE_JoinPath({settings.WorkDir, "trxautoresp.txt"});
    const std::string validPath = FILE_JoinPath({settings.WorkDir, "trxautorespvalid.txt"});
    const std::string invalidPath = FILE_JoinPath({settings.WorkDir, "trxautorespinvalid.txt"});
    const std::string GatewayName =
        settings.HostGateway + ":" + std::to_string(settings.PortGateway);
    int result = 0;
    int consumed = 0;

    std::ifstream queue(queuePath, std::ios::binary);
    if (!queue) {
        LOG_Write(17,
                  "Quelmarin_EnviarRecetasPreautorizadas abriendo archivo de recetas "
                  "preautorizadas para lectura");
        result = -1;
    }
    std::string line;
    while (result == 0 && std::getline(queue, line)) {
        if (consumed == kMaxRecordsPerCall) {
            result = -1;
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas envio 5 recetas y sale");
            break;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<char> record(line.begin(), line.end());
        record.resize(line.size() + kRecordSlack, '\0');

        // Every record the client writes is closed by "|"; one that is not was
        // cut short, and its last G52 may be a piece of the number.
        if (line.empty() || line.back() != '|') {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas registro incompleto");
            setAside(invalidPath, line);
            ++consumed;
            continue;
        }
        char TipoTransaccion[7] = {};
        TRX_TranGetField(record.data(), "G99", TipoTransaccion, sizeof TipoTransaccion);
        const TransactionType* type = findType(TipoTransaccion);
        if (type == nullptr) {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas Tipo de transaccion invalido");
            setAside(invalidPath, line);
            ++consumed;
            continue;
        }
        if (strcmp(type->queued, type->sent) != 0) {
            TRX_TranDelField(record.data(), "G99");
            TRX_TranPutfield(record.data(), record.size(), "G99", type->sent);
            TRX_TranPutSeparator(record.data(), record.size());
        }

        unsigned char packet[kPacketAreaSize] = {};
        int Len = TRX_MakePacket(type->packetType, settings.Name.c_str(), record.data(), packet,
                                 sizeof packet);
        if (Len == -1) {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas TRX_MakePacket");
            if (!settings.Name.empty() &&
                strlen(record.data()) + kPacketHeaderSize + 1 > sizeof packet) {
                // Too long for any packet: it would hold the queue up for good.
                setAside(invalidPath, line);
                ++consumed;
                continue;
            }
            result = -1;
            break;
        }

        int handle = SOCKET_Open(GatewayName.c_str());
        if (handle == -1) {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas conectandose al gateway en [%s]",
                      GatewayName.c_str());
            result = -1;
            break;
        }
        if (SOCKET_Send(handle, packet, &Len) == -1) {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas SOCKET_Send");
            SOCKET_Close(handle, 2);
            result = -1;
            break;
        }
        LOG_Write(57, "%s", "");
        LOG_Write(57, "Quelmarin_EnviarRecetasPreautorizadas Envio hacia el Gateway:[%s]",
                  reinterpret_cast<const char*>(packet + kPacketHeaderSize));
        LOG_Write(57, "%s", "");

        unsigned char answer[kPacketAreaSize] = {};
        int received = 0;
        if (SOCKET_ReceivePacket(handle, answer, sizeof answer, &received) == -1) {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas SOCKET_Receive");
            SOCKET_Close(handle, 2);
            result = -1;
            break;
        }
        SOCKET_Close(handle, 2);
        // The area was cleared and the receive keeps a zero after the answer.
        const char* responseTran = received > static_cast<int>(kPacketHeaderSize)
                                       ? reinterpret_cast<const char*>(answer + kPacketHeaderSize)
                                       : "";
        LOG_Write(57, "%s", "");
        LOG_Write(57, "Quelmarin_EnviarRecetasPreautorizadas Recibio del Gateway:[%s]",
                  responseTran);
        LOG_Write(57, "%s", "");

        // An answer without a Tran says nothing about the record: send it again.
        if (*responseTran == '\0') {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas respuesta vacia del gateway");
            result = -1;
            break;
        }
        char CodResp[kTranResultAreaSize] = {};
        TRX_TranGetField(responseTran, "F50", CodResp, sizeof CodResp);
        if (strcmp(CodResp, "ER") == 0) {
            LOG_Write(17, "Quelmarin_EnviarRecetasPreautorizadas dio error en la validacion");
            result = -1;
            break;
        }
        if (FILE_AppendDurable(validPath, std::string(responseTran) + std::string(kLineEnd)) != 0) {
            LOG_Write(37, "Quelmarin_EnviarRecetasPreautorizadas grabando archivo [%s]",
                      validPath.c_str());
        }
        ++consumed;
    }
    queue.close();

    if (result == -1 && consumed > 0) {
        dropConsumedRecords(queuePath, consumed);
    }
    LOG_Write(77, "Quelmarin_EnviarRecetasPreautorizadas Exit RetCode=[%d]", result);
    return result;
}
