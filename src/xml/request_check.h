// The request check: what the client would make of a request file, without
// sending, writing or moving anything. It tells an application developer (and
// the log, when a request is processed) which values the gateway would refuse
// or the mapping would change (rearrange, zero, widen, cut, blank), which
// elements never travel, and which files the client would pass over or
// refuse, each finding with a stable code and a severity
// (xml/request_rules.h). It never changes what is sent.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml/request_rules.h"

struct RequestFinding {
    FindingCode Code;
    std::string Field;    // "G02"; "" when the finding concerns no single field
    std::string Element;  // "EncabezadoReceta/FechaReceta"; "" for the whole file
    std::string Text;     // one sentence, English
    Severity severity() const { return Quelmarin_FindingSeverity(Code); }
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

// Everything to say of a parsed request document (root MensajeADESFA): its
// values against the request catalogue's forms, as written; `sentTran` (the
// request Tran the reader made of it) against the same forms as sent, for
// what the first look did not already name; and the file's bytes against
// the encoding it declares. The same findings whoever asks: --check, or the
// client's WARNING as it sends the request.
std::vector<RequestFinding> Quelmarin_JudgeRequest(xmlDoc* document, std::string_view content,
                                                   std::string_view sentTran);

// The paths of the elements present in the document that travel in no field.
std::vector<std::string> Quelmarin_ElementsLeftOut(xmlDoc* document);

// The whole check of one file's bytes. `tag` is the packet tag (the client
// name); `judge` may be null (no troquel verdict).
RequestCheck Quelmarin_CheckRequest(std::string_view content, const std::string& tag,
                                    int32_t maxTroqueles, TroquelJudge judge);

// The findings as one log line's text: "bad-date G02 ...: ...; ...".
std::string Quelmarin_FindingsLine(const std::vector<RequestFinding>& findings);

// Whether the check found an error (or, when `notesCount`, anything).
bool Quelmarin_CheckFailed(const RequestCheck& check, bool notesCount);

// The report of one file, as --check prints it, and as one JSON object.
std::string Quelmarin_CheckText(const std::string& file, const RequestCheck& check);
std::string Quelmarin_CheckJson(const std::string& file, const RequestCheck& check);

// The findings of the request just read from `path` (`content` its bytes,
// `tran` the request Tran made of it): one WARNING naming the errors, one
// INFO line naming the notes, when there are any; what is sent stays as it
// is.
void Quelmarin_LogRequestFindings(xmlDoc* document, std::string_view content, std::string_view tran,
                                  const std::string& path);
