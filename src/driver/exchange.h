// The exchange of one request file with the gateway, the keep-alive message,
// and what the processing loop calls them through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contingency/contingency.h"
#include "driver/client.h"

// Carries the request file `fileName` of RootPathIn through the exchange:
// backup copy, reading, deletion, framing, the first gateway that accepts a
// connection, send, receive, and the response file in RootPathOut (the
// gateway's, or the client's own when the gateway cannot answer). A send
// restarts `keepAliveClock`. A file that cannot be read stays where it is
// and is passed over by the scan until it changes.
void Quelmarin_ProcessRequest(Client& client, int slot, const std::string& fileName,
                              ProcessClock::time_point slotStart, int64_t& keepAliveClock);

// Tells the primary gateway that the client is alive: one packet of type 0,
// "|G01=<KeepAliveCodeFarm>|G81=0001|", on a connection closed right after
// sending. No answer is read; failures are only logged.
void Quelmarin_MensajeDeVida(Client& client);

// Forwards the queue of automatic authorizations; 0 when it was drained.
int Quelmarin_ForwardQueue(Client& client);

// What the contingency code needs of the settings.
ContingencySettings Quelmarin_ContingencySettings(const Settings& settings);

// The callees of the running client: the exchange, the keep-alive message
// and the forwarding.
ClientCallees Quelmarin_ClientCallees();

// The outcome of the troquel check on a text of fixed-width troquel entries.
enum class TroquelCheck { Passed, TooMany, BadFormat };

// Entries are 51, 52 or 53 characters wide (the first width that divides
// the length; an empty text counts as 51-wide); those that read as a non-zero
// number are counted against `maxTroqueles`.
TroquelCheck Quelmarin_CheckTroqueles(std::string_view troqueles, int32_t maxTroqueles);

// The packet and the response carry two items at most.
inline constexpr size_t kMaxRequestItems = 2;
inline constexpr size_t kTroquelEntryWidth = 51;

// The check on a request's troquel codes (one per item): TooMany for more
// than two items, whatever `maxTroqueles` says, and when more than
// `maxTroqueles` codes read as a non-zero number; BadFormat for a code longer
// than an entry (51 characters). Each code is one entry, zero-filled on the
// left.
TroquelCheck Quelmarin_CheckTroquelCodes(const std::vector<std::string>& codes,
                                         int32_t maxTroqueles);
