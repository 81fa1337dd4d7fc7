// The request catalogue tables; see request_fields.h.
#include "xml/request_fields.h"

namespace {

// The three block names double as the first segment of the paths Quelmarin_FieldPath builds, which
// the tests compare with docs/requests.md, so a changed spelling here changes those paths too.
constexpr const char* kMessage = "EncabezadoMensaje";
constexpr const char* kPrescription = "EncabezadoReceta";
constexpr const char* kBody = "DetalleReceta";

using R = FieldRule;
using F = ValueForm;

// All defaults: Text form, no length limit, zeros allowed.
constexpr ValueRule kText{};
// The length stays 0 because the Date form itself fixes YYYYMMDD.
constexpr ValueRule kDate{F::Date, 0, false};

// Rows are positional, in the member order of RequestField, and an unused string is "" rather than
// null because Quelmarin_FieldPath dereferences it. Neither a code nor an element is a unique key:
// G31 has one row for the header's CodDiagnostico and another for the items' Diagnostico,
// CodAccion feeds both G99 and G12, and Credencial/Numero feeds G07 and G08. Plan is split over
// two rows: "305" gives G32 "3" and, from the remaining "05" without its leading zero, G11 "5".
constexpr RequestField kFields[] = {
    {"G99", kMessage, "", "CodAccion", R::AsRead, 0, "", true, {F::ActionCode, 6, false}},
    {"G52", kMessage, "", "NroReferencia", R::AsRead, 0, "", true, kText},
    {"G12", kMessage, "", "CodAccion", R::AsRead, 0, "", true, {F::ActionCode, 6, false}},
    {"G66", kMessage, "", "IdMsj", R::AsRead, 0, "", false, kText},
    {"G13", kMessage, "InicioTrx", "Fecha", R::AsRead, 0, "", false, kDate},
    {"G14", kMessage, "Terminal", "Numero", R::AsRead, 0, "", false, kText},
    {"G15", kMessage, "Software", "Nombre", R::AsRead, 0, "", false, kText},
    {"G201", kMessage, "", "", R::Constant, 0, "080", false, kText},
    {"G01", kMessage, "Prestador", "Codigo", R::AsRead, 0, "", true, {F::Number, 10, false}},
    {"G02", kPrescription, "", "FechaReceta", R::Date, 0, "", true, kDate},
    {"G31", kPrescription, "", "CodDiagnostico", R::AsRead, 0, "", false, kText},
    {"G16", kPrescription, "Prescriptor", "Apellido", R::AsRead, 0, "", false, kText},
    {"G17", kPrescription, "Prescriptor", "Nombre", R::AsRead, 0, "", false, kText},
    {"G09", kPrescription, "Prescriptor", "TipoMatricula", R::AsRead, 0, "", false, kText},
    {"G18", kPrescription, "Prescriptor", "Provincia", R::AsRead, 0, "", false, kText},
    {"G10", kPrescription, "Prescriptor", "NroMatricula", R::AsRead, 0, "", false, kText},
    {"G19", kPrescription, "Prescriptor", "TipoPrescriptor", R::AsRead, 0, "", false, kText},
    {"G20", kPrescription, "Beneficiario", "TipoDoc", R::AsRead, 0, "", false, kText},
    {"G22", kPrescription, "Beneficiario", "Apellido", R::AsRead, 0, "", false, kText},
    {"G23", kPrescription, "Beneficiario", "Nombre", R::AsRead, 0, "", false, kText},
    {"G24", kPrescription, "Beneficiario", "FechaNacimiento", R::AsRead, 0, "", false, kDate},
    {"G25", kPrescription, "Beneficiario", "Parentesco", R::AsRead, 0, "", false, kText},
    {"G03", kPrescription, "Financiador", "Codigo", R::AsRead, 0, "", false, kText},
    {"G07",
     kPrescription,
     "Credencial",
     "Numero",
     R::ZeroFill,
     10,
     "",
     true,
     {F::Number, 10, true}},
    {"G08",
     kPrescription,
     "Credencial",
     "Numero",
     R::ZeroFill,
     10,
     "",
     true,
     {F::Number, 10, true}},
    {"G32",
     kPrescription,
     "Credencial",
     "Plan",
     R::FirstCharacter,
     0,
     "",
     false,
     {F::Short, 3, false}},
    {"G11", kPrescription, "Credencial", "Plan", R::PlanRest, 0, "", false, {F::Short, 3, false}},
    {"G04",
     kPrescription,
     "Formulario",
     "Numero",
     R::FormNumber,
     0,
     "",
     true,
     {F::Number, 20, true}},
    {"G27", kPrescription, "Retira", "NroDoc", R::AsRead, 0, "", false, kText},
    {"G41", kBody, "Item", "CodAutOri", R::FirstItem, 0, "", false, kText},
    {"G05",
     kBody,
     "Item",
     "PorcentajeCobertura",
     R::FirstItemPercent,
     3,
     "",
     false,
     {F::Percent, 3, false}},
    {"G06", kBody, "Item", "", R::ItemRecords, 0, "", true, kText},
    {"G45", kBody, "Item", "CodPreautorazacion", R::LaterItems, 0, "", false, kText},
    {"G28", kBody, "Item", "ExcepcionPrescripcion", R::LaterItems, 0, "", false, kText},
    {"G31", kBody, "Item", "Diagnostico", R::LaterItems, 0, "", false, kText},
    {"G29", kBody, "Item", "DosisDiaria", R::LaterItems, 0, "", false, kText},
    {"G30", kBody, "Item", "DiasTratamiento", R::LaterItems, 0, "", false, kText},
    {"G54", kBody, "Item", "CodAccion", R::LaterItems, 0, "", false, kText},
    {"G21", "", "", "", R::QuantitySum, 0, "", false, kText},
};

// The widths add up to the record length: 15 + 3 + 10 + 3 + 10 + 10 + 1 + 1 = 53, so
// CantidadSolicitada takes positions 16 to 18 and Generico 52. Positions are not stored; they
// follow from the order and the widths before them. As zero-filling never cuts, a 16-digit
// CodBarras would push each later part one place to the right. Under the Amount rule "12.50"
// becomes "0000001250".
constexpr ItemRecordPart kItemRecord[] = {
    {"CodBarras", 15, ItemPart::ZeroFill, true, {F::Number, 15, true}},
    {"CantidadSolicitada", 3, ItemPart::ZeroFill, true, {F::Number, 3, true}},
    {"CodTroquel", 10, ItemPart::ZeroFill, false, {F::Number, 10, false}},
    {"PorcentajeCobertura", 3, ItemPart::Percent, false, {F::Percent, 3, false}},
    {"ImporteCobertura", 10, ItemPart::Amount, false, {F::Amount, 10, false}},
    {"ImporteUnitario", 10, ItemPart::Amount, true, {F::Amount, 10, true}},
    {"Generico", 1, ItemPart::Generic, false, {F::GenericCode, 1, false}},
    {"TipoTratamiento", 1, ItemPart::Treatment, false, kText},
};

// Paths use the notation of Quelmarin_FieldPath, with no index for the Item. An element given a
// row in kFields or kItemRecord has to be taken out of this list by hand. TipoTratamiento is
// absent from both kFields and this list because the item record reads it. The order matters as
// well, since the test compares the list with the reference entry by entry.
constexpr const char* kNotSent[] = {
    "EncabezadoMensaje/SetCaracteres",
    "EncabezadoMensaje/VersionMsj",
    "EncabezadoMensaje/TipoMsj",
    "EncabezadoMensaje/InicioTrx/Hora",
    "EncabezadoMensaje/Terminal/Tipo",
    "EncabezadoMensaje/Software/Version",
    "EncabezadoMensaje/Validador/Nombre",
    "EncabezadoMensaje/Validador/Version",
    "EncabezadoMensaje/Prestador/Cuit",
    "EncabezadoMensaje/Prestador/Sucursal",
    "EncabezadoMensaje/Prestador/RazonSocial",
    "EncabezadoReceta/CoberturaEspecial",
    "EncabezadoReceta/Beneficiario/NroDoc",
    "DetalleReceta/Item/NroItem",
    "DetalleReceta/Item/CodConflicto",
    "DetalleReceta/Item/CodIntervencion",
};

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it, and
// its size follows the array when a row is added.
std::span<const RequestField> Quelmarin_RequestFields() {
    return kFields;
}

std::span<const ItemRecordPart> Quelmarin_ItemRecordLayout() {
    return kItemRecord;
}

std::span<const char* const> Quelmarin_ElementsNotSent() {
    return kNotSent;
}

std::string Quelmarin_FieldPath(const RequestField& field) {
    // G201, G06 and G21 end here. G06 does name a block and a sub-block, but it is built from
    // several elements of the Item, so no single path would describe it.
    if (*field.Element == '\0') {
        return "";
    }
    std::string path = field.Block;
    // A direct child of the block skips this step, which avoids a double slash: G02 gives
    // "EncabezadoReceta/FechaReceta", while G01 gives "EncabezadoMensaje/Prestador/Codigo".
    if (*field.SubBlock != '\0') {
        // The explicit std::string is needed because two C strings cannot be joined with +.
        path += std::string("/") + field.SubBlock;
    }
    return path + "/" + field.Element;
}
