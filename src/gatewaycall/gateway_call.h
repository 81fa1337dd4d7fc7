// One call to a gateway, as the exchange, the keep-alive message and the
// forwarding make it: a connection of its own, one packet out and, when the
// caller waits for one, the answer back; the connection is closed when the
// call ends, whatever happened.
//
// Every call logs what went and what came back the same way, each line set
// apart by empty lines at INFO:
//   "<caller> Envio hacia el Gateway:[<Tran sent>]"
//   "<caller> Recibio del Gateway:[<Tran received>]"
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

// What a call learnt of the gateway, for whoever watches whether it can be
// reached: no connection or no answer, a connection taken, an answer.
enum class GatewayEvent { Unreachable, Connected, Answered };
using GatewayWatch = std::function<void(GatewayEvent)>;

// "host:port", as the connection module takes a gateway's address.
std::string GATEWAY_Name(const std::string& host, int port);

class GatewayCall {
  public:
    // `caller`: the operation named in the log lines ("Quelmarin_Process").
    // `watch`, when given, is told of each event.
    explicit GatewayCall(const char* caller, GatewayWatch watch = nullptr)
        : caller_(caller), watch_(std::move(watch)) {}
    GatewayCall(const GatewayCall&) = delete;
    GatewayCall& operator=(const GatewayCall&) = delete;
    ~GatewayCall() { Close(); }

    // Connects to `name` ("host:port"); false when it does not accept.
    bool Open(const std::string& name);
    // Sends the whole packet; false on failure. Logs nothing: the caller
    // logs the packet with LogSent once it counts as sent.
    bool Send(const unsigned char* packet, int length);
    // The "Envio" lines for `packet` (header and Tran).
    void LogSent(const unsigned char* packet) const;
    // Receives the whole answer into `area` (of `size` bytes, cleared
    // first, its last byte kept zero) and closes the connection. `tran`
    // points at the answer's Tran, "" when the answer has none. false when
    // the receive failed (logged by the connection module); the "Recibio"
    // lines are logged otherwise.
    bool Receive(unsigned char* area, size_t size, const char*& tran);
    void Close();

  private:
    void tell(GatewayEvent event) const {
        if (watch_) {
            watch_(event);
        }
    }

    const char* caller_;
    GatewayWatch watch_;
    int handle_ = -1;
};
