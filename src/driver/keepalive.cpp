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
#include "gatewaycall/gateway_call.h"
#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"

void Quelmarin_MensajeDeVida(Client& client) {
    const Settings& settings = client.settings;
    LOG_Write(LOG_DEBUG, "Quelmarin_Enviar Mensage de vida Entry");

    // G01 holds at most 127 characters: both parts fit with room to spare.
    char tran[256] = {};
    char second[32] = {};
    TRX_TranPutfield(tran, sizeof tran, "G01", settings.KeepAliveCodeFarm.c_str());
    TRX_TranPutfield(second, sizeof second, "G81", "0001|");
    strncat(tran, second, sizeof tran - strlen(tran) - 1);

    unsigned char packet[kPacketAreaSize] = {};
    int Len =
        TRX_MakePacket(kKeepAlivePacketType, settings.Name.c_str(), tran, packet, sizeof packet);
    if (Len == -1) {
        return;
    }

    const std::string GatewayName = GATEWAY_Name(settings.HostGateway, settings.PortGateway);
    GatewayCall call("Quelmarin_MensajeDeVida", Quelmarin_GatewayWatch(&client.counters));
    if (!call.Open(GatewayName)) {
        LOG_Write(LOG_ERROR, "Quelmarin_MensajeDeVida conectandose al gateway en [%s]",
                  GatewayName.c_str());
        client.gatewayOutage.Failed();
        return;
    }
    if (!call.Send(packet, Len)) {
        LOG_Write(LOG_ERROR, "Quelmarin_EnviarMensaje de vida SOCKET_Send");
        return;
    }
    // Taken by the gateway, which answers nothing: contact all the same.
    client.gatewayOutage.Reached();
}
