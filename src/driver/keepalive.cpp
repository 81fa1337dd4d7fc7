// The keep-alive message: while automatic authorizations wait in the queue,
// the client tells the primary gateway it is alive. One packet of type 0 on a
// connection of its own, closed right after sending; the gateway does not
// answer it and the client reads nothing.
//
// The Tran reads "|G01=<code>|G81=0001|": the gateway expects the G81 value
// "0001|" to close it.
#include <cstdio>
#include <cstring>

#include "driver/exchange.h"
#include "log/log.h"
#include "socket/socket.h"
#include "trx/packet.h"
#include "trx/tran.h"

void Quelmarin_MensajeDeVida(Client& client) {
    const Settings& settings = client.settings;
    LOG_Write(77, "Quelmarin_Enviar Mensage de vida Entry");

    // G01 holds at most 127 characters: both parts fit with room to spare.
    char tran[256] = {};
    char second[32] = {};
    TRX_TranPutfield(tran, sizeof tran, "G01", settings.KeepAliveCodeFarm.c_str());
    TRX_TranPutfield(second, sizeof second, "G81", "0001|");
    strncat(tran, second, sizeof tran - strlen(tran) - 1);

    unsigned char packet[kPacketAreaSize] = {};
    int Len = TRX_MakePacket(0, settings.Name.c_str(), tran, packet, sizeof packet);
    if (Len == -1) {
        return;
    }

    char GatewayName[kHostCapacity + 16];
    snprintf(GatewayName, sizeof GatewayName, "%s:%d", settings.HostGateway.c_str(),
             settings.PortGateway);
    int handle = SOCKET_Open(GatewayName);
    if (handle == -1) {
        LOG_Write(17, "Quelmarin_MensajeDeVida conectandose al gateway en [%s]", GatewayName);
        return;
    }
    if (SOCKET_Send(handle, packet, &Len) == -1) {
        LOG_Write(17, "Quelmarin_EnviarMensaje de vida SOCKET_Send");
    }
    SOCKET_Close(handle, 2);
}
