// The request catalogue as data: which element of a request document becomes
// which field of the request Tran, by which rule, in the order the fields are
// added; the 53-character item record; and the elements the format carries
// that are never sent. The reader builds the Tran from these tables, the
// request check judges a document against them, and the reference for
// application developers (docs/requests.md) is tested against them.
//
// Invariant: the order of kRequestFields is the order of the fields in the
// Tran (G201 before G20: the gateway's substring lookup of "G20" finds G201).
#pragma once

#include <cstddef>
#include <span>
#include <string>

enum class FieldRule {
    AsRead,            // the element's text, unchanged
    Constant,          // the field's Constant, whenever its block is present
    Date,              // YYYYMMDD rewritten DD/MM/YYYY; "00/00/0000" when too short
    ZeroFill,          // zero-filled on the left to Width, never cut
    FirstCharacter,    // the text's first character
    PlanRest,          // characters 2 and 3, leading zeros removed
    FormNumber,        // as read; the empty text becomes 14 zeros
    FirstItem,         // the first Item's element, as read
    FirstItemPercent,  // the first Item's PorcentajeCobertura, integer part zero-filled to 3
    ItemRecords,       // one item record per Item, the first two only
    LaterItems,        // the last Item, from the second on, that has the element
    QuantitySum,       // the sum of the items' CantidadSolicitada
};

// The form the gateway takes a value in, as the application writes it; what
// the field carries follows from the field's rule (a date rewritten, a
// number zero-filled). The request check and the gateway simulator's strict
// mode judge by it (xml/request_rules.h).
enum class ValueForm {
    Text,         // anything but control characters
    ActionCode,   // 6 digits
    Number,       // digits only, at most MaxLength; not all zeros when NonZero
    Date,         // YYYYMMDD, a day of the calendar from 1900 on
    Short,        // at most MaxLength characters
    Percent,      // 0 to 100, at most MaxLength digits before an optional point and "00"
    Amount,       // digits, ".", two digits: at most MaxLength digits; not zero when NonZero
    GenericCode,  // G, J, M, R (a generic) or N
};

struct ValueRule {
    ValueForm Form = ValueForm::Text;
    size_t MaxLength = 0;  // 0: no limit
    bool NonZero = false;
};

struct RequestField {
    const char* Field;     // "G99"
    const char* Block;     // "EncabezadoMensaje", "EncabezadoReceta", "DetalleReceta"; "" always
    const char* SubBlock;  // "Prestador", "Item"; "" for a direct child of the block
    const char* Element;   // "" when no element is read (G201, G06, G21)
    FieldRule Rule;
    size_t Width;          // ZeroFill width; 0 otherwise
    const char* Constant;  // Constant rule only
    bool Required;         // the check reports its absence; the client sends without it
    ValueRule Value;       // its well-formed value
};

// The fields of the request Tran, in order of addition.
std::span<const RequestField> Quelmarin_RequestFields();

enum class ItemPart {
    ZeroFill,  // zero-filled on the left to Width, never cut
    Percent,   // the text before the first ".", zero-filled to Width
    Amount,    // the text without its last "." zero-filled; no "." gives zeros
    Generic,   // "S" for G, J, M or R, else "N"
    Treatment  // "S" for EncabezadoReceta/TipoTratamiento P, else "N"
};

struct ItemRecordPart {
    const char* Element;  // of the Item; TipoTratamiento is the prescription header's
    size_t Width;
    ItemPart Rule;
    bool Required;
    ValueRule Value;  // its well-formed value as written
};

// The parts of an item record, in record order (53 characters when every
// value fits its width).
std::span<const ItemRecordPart> Quelmarin_ItemRecordLayout();
inline constexpr size_t kItemRecordLength = 53;
// Items beyond these are not carried by the Tran nor answered.
inline constexpr size_t kItemsCarried = 2;

// Paths of the elements of the format that the client reads into no field
// ("Item/NroItem" for the children of every Item).
std::span<const char* const> Quelmarin_ElementsNotSent();

// The path of an element as the reference writes it:
// "EncabezadoMensaje/Prestador/Codigo", "DetalleReceta/Item/CodAutOri";
// "" for a field read from no element.
std::string Quelmarin_FieldPath(const RequestField& field);
