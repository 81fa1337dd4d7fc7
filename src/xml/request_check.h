// The request check: what the client would make of a request file, without
// sending, writing or moving anything. It tells an application developer (and
// the log, when a request is processed) which values the mapping rearranges,
// zeroes or widens, which elements never travel, and which files the client
// would pass over or refuse. It never changes what is sent.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RequestFinding {
    std::string Field;    // "G02"; "" when the finding concerns no single field
    std::string Element;  // "EncabezadoReceta/FechaReceta"; "" for the whole file
    std::string Text;     // one sentence, English
};

// What the troquel check of the exchange says of the request's codes (one
// per Item, in document order).
enum class TroquelVerdict { Passed, TooMany, BadFormat };
using TroquelJudge = TroquelVerdict (*)(const std::vector<std::string>& codes,
                                        int32_t maxTroqueles);

struct RequestCheck {
    enum class Outcome {
        Sent,        // the client sends it (findings or not)
        ErrorReply,  // the client answers with its error response, gateway not asked
        PassedOver,  // not parseable, or its root is not MensajeADESFA: left in place
        Refused,     // parseable but not deliverable ("|" in a value, too long)
    };
    Outcome Result = Outcome::Sent;
    std::string Tran;  // as sent: G99 rewritten and last (before G00); "" when none
    int PacketType = 0;
    std::string Packet;  // the bytes of the packet to the primary gateway, G00 included
    std::vector<std::string> NotSent;  // paths of elements present that travel in no field
    std::vector<RequestFinding> Findings;
};

// Values of a parsed request document (root MensajeADESFA) that the mapping
// does not carry as written. The rules are those of the reader's field table.
std::vector<RequestFinding> Quelmarin_JudgeRequest(xmlDoc* document);

// The paths of the elements present in the document that travel in no field.
std::vector<std::string> Quelmarin_ElementsLeftOut(xmlDoc* document);

// The whole check of one file's bytes. `tag` is the packet tag (the client
// name); `judge` may be null (no troquel verdict).
RequestCheck Quelmarin_CheckRequest(std::string_view content, const std::string& tag,
                                    int32_t maxTroqueles, TroquelJudge judge);

// The findings as one log line's text: "G02 ...; G06 ...".
std::string Quelmarin_FindingsLine(const std::vector<RequestFinding>& findings);

// The report of one file, as --check prints it, and as one JSON object.
std::string Quelmarin_CheckText(const std::string& file, const RequestCheck& check);
std::string Quelmarin_CheckJson(const std::string& file, const RequestCheck& check);

// One WARNING line naming the findings of the request just read from `path`,
// when there are any; what is sent stays as it is.
void Quelmarin_LogRequestFindings(xmlDoc* document, const std::string& path);
