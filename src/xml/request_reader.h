#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "trx/packet.h"
#include "xml/request_state.h"

// What is added to a request Tran on its way to the gateway, beyond the G99
// rewrite (which gives G99 a 6-character value and moves it last): the
// exchange adds the index of the gateway that accepted ("G00=n|"), and the
// queue of automatic authorizations adds the client's number
// ("G52=<12 characters>|"), forwarded later as it is.
inline constexpr size_t kGatewayIndexFieldLength = 6;
inline constexpr size_t kQueuedNumberFieldLength = 17;
// The longest Tran a packet carries: the area less the header and the zero
// byte kept after the Tran.
inline constexpr size_t kMaxPacketTranLength = kPacketAreaSize - kPacketHeaderSize - 1;
// The longest request Tran, after the G99 rewrite, that both the exchange and
// the forwarding can frame.
inline constexpr size_t kMaxSentRequestTranLength =
    kMaxPacketTranLength - (kQueuedNumberFieldLength > kGatewayIndexFieldLength
                                ? kQueuedNumberFieldLength
                                : kGatewayIndexFieldLength);
static_assert(kMaxSentRequestTranLength < kRequestTranSize);

// Parses the request file at `path` into request.Tran, keeping the parsed
// document in request.CurrentDocument and the item quantities in
// request.ItemQuantities. Returns 0, or -1 (message on standard error) when
// the file cannot be parsed, its root is not MensajeADESFA, a value holds the
// separator "|", or the Tran could not be delivered in one packet (longer
// than kMaxSentRequestTranLength once G99 is rewritten; logged at level 17
// with the length and the limit); the Tran is then cleared (untouched when
// the file could not be parsed) and no document is kept.
int Quelmarin_ReadFileInput(RequestState& request, const char* path);

// The same, from the file's content already read (`path` names it in the log
// lines): the exchange reads each request file once.
int Quelmarin_ReadFileInput(RequestState& request, const char* path, std::string_view content);

// The G99 rewrite the gateway expects: G99 becomes "000020" when it was
// "290020", else "000010" (also when missing), and moves last; line ends at
// the end are removed. Returns the packet type (1 or 3), or -1 when the
// rewritten Tran does not fit in `size` bytes.
int Quelmarin_MoveTransactionTypeLast(char* tran, size_t size);

// The request Tran a parsed document (root MensajeADESFA, not checked here)
// gives, whatever its length: what the reader delivers when it fits and holds
// no separator. Sets request.ItemQuantities and request.TroquelCodes.
struct RequestMapping {
    std::string Tran;            // closed, G99 where the document puts it
    std::string SeparatorField;  // the first field whose value holds "|"; "" when none
    size_t SentLength = 0;       // its length once G99 is rewritten and moved last
};
RequestMapping Quelmarin_MapRequest(RequestState& request, xmlDoc* document);
