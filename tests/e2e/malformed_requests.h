// Malformed values as applications write them, one spoiled element of the
// shipped example each: the table that drives both the check's test (each is
// an error finding naming its element) and the strict simulator's (each is
// rejected, naming its element), so that the two judges are seen to agree.
#pragma once

#include <string>
#include <vector>

#include "e2e/client_fixture.h"

namespace e2e {

// Holds a table of single-element edits to the shipped example request, along with the verdict
// expected for each. A test walks the table, has each row's edit applied to a fresh copy of the
// example, and compares the outcome with the element and code, or with the name in the strict
// rejection, stored in the same row. Keeping both expectations side by side means a new malformed
// value is added once and serves both judges.
struct MalformedValue {
    // Rows are filled by position and every field is a const char*, so two swapped strings still
    // compile; keep this order when adding a row. No two rows share a name.
    const char* name;         // the request file's name
    // Carries the tag and the following '<' so that it matches a whole value:
    // "<CantidadSolicitada>1<" cannot match a quantity of 10. The value also picks the occurrence,
    // as 4567 and 00012345 tell the two Numero elements apart, so a changed example value must be
    // changed here too.
    const char* from;         // text of examples/request.xml ...
    // May be empty: reference-missing.xml drops the whole element, while form-missing.xml keeps
    // its tags around nothing; both expect "required".
    const char* to;           // ... replaced by this
    // Full path with items counted from 1; the index must be that of the item holding the replaced
    // value.
    const char* element;      // the finding's element
    const char* code;         // the finding's code
    // Usually the tail of the element's path, but not derived from it: the 16-digit barcode
    // expects just "Item".
    const char* strictNames;  // what the strict rejection names: "CAMPO G.. INVALIDO (<this>)"
};

// The table is built on the first call and lives until the program ends, so the reference and its
// rows can be kept.
inline const std::vector<MalformedValue>& MalformedValues() {
    static const std::vector<MalformedValue> values = {
        {"barcode-blanks.xml", "<CodBarras>7791234567890<", "<CodBarras>779 1234 567890<",
         "DetalleReceta/Item[1]/CodBarras", "not-digits", "Item[1]/CodBarras"},
        {"barcode-zero.xml", "<CodBarras>7790987654321<", "<CodBarras>0<",
         "DetalleReceta/Item[2]/CodBarras", "zero", "Item[2]/CodBarras"},
        {"barcode-long.xml", "<CodBarras>7791234567890<", "<CodBarras>7791234567890123<",
         "DetalleReceta/Item[1]/CodBarras", "too-long", "Item"},
        {"troquel-letter.xml", "<CodTroquel>1234567<", "<CodTroquel>12345A7<",
         "DetalleReceta/Item[1]/CodTroquel", "not-digits", "Item[1]/CodTroquel"},
        {"coverage-sign.xml", "<PorcentajeCobertura>40.00<", "<PorcentajeCobertura>40%<",
         "DetalleReceta/Item[1]/PorcentajeCobertura", "bad-percent", "Item[1]/PorcentajeCobertura"},
        {"coverage-over.xml", "<PorcentajeCobertura>100.00<", "<PorcentajeCobertura>150.00<",
         "DetalleReceta/Item[2]/PorcentajeCobertura", "bad-percent", "Item[2]/PorcentajeCobertura"},
        {"quantity-zero.xml", "<CantidadSolicitada>2<", "<CantidadSolicitada>0<",
         "DetalleReceta/Item[1]/CantidadSolicitada", "zero", "Item[1]/CantidadSolicitada"},
        {"quantity-unit.xml", "<CantidadSolicitada>1<", "<CantidadSolicitada>1u<",
         "DetalleReceta/Item[2]/CantidadSolicitada", "not-digits", "Item[2]/CantidadSolicitada"},
        {"price-whole.xml", "<ImporteUnitario>308.60<", "<ImporteUnitario>1000<",
         "DetalleReceta/Item[1]/ImporteUnitario", "bad-amount", "Item[1]/ImporteUnitario"},
        {"price-zero.xml", "<ImporteUnitario>50.00<", "<ImporteUnitario>0.00<",
         "DetalleReceta/Item[2]/ImporteUnitario", "zero", "Item[2]/ImporteUnitario"},
        {"credential-blanks.xml", "<Numero>4567<", "<Numero> 4567 <",
         "EncabezadoReceta/Credencial/Numero", "not-digits", "Credencial/Numero"},
        {"credential-dash.xml", "<Numero>4567<", "<Numero>AB-4567<",
         "EncabezadoReceta/Credencial/Numero", "not-digits", "Credencial/Numero"},
        {"credential-zero.xml", "<Numero>4567<", "<Numero>0<", "EncabezadoReceta/Credencial/Numero",
         "zero", "Credencial/Numero"},
        {"credential-long.xml", "<Numero>4567<", "<Numero>12345678901<",
         "EncabezadoReceta/Credencial/Numero", "too-long", "Credencial/Numero"},
        {"form-letters.xml", "<Numero>00012345<", "<Numero>A-12345<",
         "EncabezadoReceta/Formulario/Numero", "not-digits", "Formulario/Numero"},
        {"form-missing.xml", "<Numero>00012345<", "<Numero><", "EncabezadoReceta/Formulario/Numero",
         "required", "Formulario/Numero"},
        {"prescription-month.xml", "<FechaReceta>20240310<", "<FechaReceta>20241310<",
         "EncabezadoReceta/FechaReceta", "bad-date", "FechaReceta"},
        {"prescription-dashes.xml", "<FechaReceta>20240310<", "<FechaReceta>2024-03-10<",
         "EncabezadoReceta/FechaReceta", "bad-date", "FechaReceta"},
        {"prescription-feb30.xml", "<FechaReceta>20240310<", "<FechaReceta>20230229<",
         "EncabezadoReceta/FechaReceta", "bad-date", "FechaReceta"},
        {"birth-slashes.xml", "<FechaNacimiento>19800521<", "<FechaNacimiento>21/05/1980<",
         "EncabezadoReceta/Beneficiario/FechaNacimiento", "bad-date",
         "Beneficiario/FechaNacimiento"},
        {"start-dashes.xml", "<Fecha>20240315<", "<Fecha>2024-03-15<",
         "EncabezadoMensaje/InicioTrx/Fecha", "bad-date", "InicioTrx/Fecha"},
        {"pharmacy-letters.xml", "<Codigo>1234<", "<Codigo>FARM-1<",
         "EncabezadoMensaje/Prestador/Codigo", "not-digits", "Prestador/Codigo"},
        {"action-short.xml", "<CodAccion>290020<", "<CodAccion>2900<",
         "EncabezadoMensaje/CodAccion", "bad-code", "CodAccion"},
        {"reference-missing.xml", "<NroReferencia>0</NroReferencia>", "",
         "EncabezadoMensaje/NroReferencia", "required", "NroReferencia"},
    };
    return values;
}

inline std::string MalformedRequest(const MalformedValue& value) {
    // For quantity-zero.xml, "<CantidadSolicitada>2<" becomes "<CantidadSolicitada>0<" and the
    // rest stays as in the example, so a finding can only come from that edit.
    return Replace(SampleRequest(), value.from, value.to);
}

}  // namespace e2e
