// One judge of a well-formed request: the forms the gateway takes, from the
// request catalogue's Value column (xml/request_fields.h), applied to a value
// as the application writes it and to the request Tran as it is sent. The
// request check (--check and the client's WARNING) and the gateway
// simulator's strict mode both judge through here, so that what one flags
// the other refuses.
//
// Every finding has a stable code (its name below) and a severity: an error
// is a value the gateway will refuse or the client will send changed; a note
// tells how the request travels without anything being wrong with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/request_fields.h"

enum class FindingCode {
    Required,          // a required element missing or empty
    ControlCharacter,  // a line break, tab or other control character in a value
    NotDigits,         // characters other than digits where a number goes
    TooLong,           // longer than its width: sent whole, or cut
    WrongLength,       // a sent number not of its field's width (never the client's)
    Zero,              // zero where the gateway needs a number
    BadDate,           // not a day of the calendar written YYYYMMDD
    BadPercent,        // not a percentage of 0 to 100 (40, 40.00)
    BadAmount,         // not an amount with exactly two decimals
    BadCode,           // not one of the codes the field takes
    BadItemRecord,     // G06 not made of 53-character item records
    EncodingMismatch,  // the bytes contradict the encoding the document declares
    NotLatin1,         // characters the response keeps only as character references
    ItemsRule,         // a first Item's value the items rule leaves unsent
    TooManyItems,      // more than two Items: answered by the client's error response
    TooManyTroqueles,  // more troquel codes than -c allows: the same
    BadTroquel,        // a troquel code too long to check: the same
    NotXml,            // not well-formed: passed over
    WrongEncoding,     // bytes outside the declared encoding: passed over
    EmptyFile,         // passed over until it changes
    WrongRoot,         // root not MensajeADESFA: passed over
    Separator,         // "|" in a value: refused
    TooLongToFrame,    // the transaction does not fit a packet: refused
};

enum class Severity { Error, Note };

// "bad-date", ...: the code as --check prints it, stable across versions.
const char* Quelmarin_FindingCodeName(FindingCode code);
Severity Quelmarin_FindingSeverity(FindingCode code);
// Every code, in the order above (the reference lists them).
std::vector<FindingCode> Quelmarin_FindingCodes();

struct ValueProblem {
    FindingCode Code;
    std::string Text;  // why, one clause, English
};

// Whether a value holds a control character (below 0x20, or 0x7F): the
// reader sends each as a blank.
bool Quelmarin_HasControlCharacter(std::string_view value);

// The problem of a value as the application wrote it, judged by `rule`
// (control characters aside); none for a well-formed or empty value.
std::optional<ValueProblem> Quelmarin_JudgeWrittenValue(const ValueRule& rule,
                                                        std::string_view value);

struct SentProblem {
    std::string Field;    // "G02"
    std::string Element;  // "EncabezadoReceta/FechaReceta", "DetalleReceta/Item[2]/CodBarras"
    FindingCode Code;
    std::string Text;
};

// Every problem of a request Tran as the gateway gets it, in catalogue
// order: required fields empty, values of the wrong form (dates rewritten
// DD/MM/YYYY, zero-filled numbers of their full width, item records of 53
// characters), control characters. G99 is the exchange's and not judged.
std::vector<SentProblem> Quelmarin_JudgeSentTran(std::string_view tran);

// The element a field's problems are named after: its element's path, or
// "DetalleReceta/Item" for G06, "DetalleReceta/Item/CantidadSolicitada"
// for G21, "DetalleReceta/Item[1]/..." for the first Item's fields.
std::string Quelmarin_SentElement(const RequestField& field);
