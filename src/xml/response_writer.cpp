// Response writing: the answer Tran is written into the request document,
// which is saved as the response file and released.
//
// Read from the answer: F99 (000021/000031 give message type 210, anything
// else 110 and cancellation mode), F00 ("00" takes the accepted path), F50
// (status), F51 (answer text), F52 (reference), F08, F04 and F06 (item
// results). F06 records, by length:
//   50: 1-15 bar code, 16-25 troquel, 26-30 percentage (2 implied decimals),
//       31-40 unit price, 41-50 covered amount (hundredths)
//   38: 1-15 bar code, 16-25 troquel, 26-28 whole percentage, 29-38 unit price
//
// Invariants: request.CurrentDocument is taken over at entry and released on
// every path; the response file appears whole or not at all (written beside
// its final name under a name not ending in ".xml", then renamed). Every
// response, the gateway's, automatic or error, leaves through the one save at
// the end, and through the request's outlet when it has one.
#include "xml/response_writer.h"

#include <libxml/parser.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/console.h"
#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "xml/format.h"
#include "xml/node.h"

namespace {

const char kAccepted[] = "ACEPTADO";
const char kRejected[] = "RECHAZADO";

class AnswerFields {
  public:
    explicit AnswerFields(const char* tran) : tran_(tran != nullptr ? tran : "") {}

    // A missing field reads as the empty value; values come whole, however long.
    std::string Get(const char* name) const {
        std::string value(strlen(tran_) + 1, '\0');
        if (TRX_TranGetField(tran_, name, value.data(), value.size()) == nullptr) {
            return {};
        }
        value.resize(strlen(value.c_str()));
        return value;
    }

  private:
    const char* tran_;
};

struct Items {
    xmlNode* first = nullptr;
    xmlNode* second = nullptr;
};

void SetAmounts50(xmlDoc* document, xmlNode* item, const std::string& record) {
    XML_SetChildText(document, item, "PorcentajeCobertura",
                     FMT_InsertPoint(FMT_Substring(record, 25, 5)));
    XML_SetChildText(document, item, "ImporteUnitario",
                     FMT_AmountWithPoint(FMT_Substring(record, 30, 10)));
    XML_SetChildText(document, item, "ImporteCobertura",
                     FMT_AmountWithPoint(FMT_Substring(record, 40, 10)));
}

void SetAmounts38(xmlDoc* document, xmlNode* item, const std::string& record) {
    XML_SetChildText(document, item, "PorcentajeCobertura",
                     FMT_IntegerWithPoint(FMT_Substring(record, 25, 3)));
    XML_SetChildText(document, item, "ImporteUnitario",
                     FMT_AmountWithPoint(FMT_Substring(record, 28, 10)));
}

std::string ZeroFilledChild(xmlDoc* document, xmlNode* item, const char* name, size_t width) {
    std::string value;
    XML_GetChildText(document, item, name, value);
    return FMT_ZeroFill(value, width);
}

// "VP": one of the two items was accepted; the codes of item 1 and item 2.
// Without F06 the accepted troquel code closes F51 in parentheses; an F51
// without "(" names no item, and then neither is taken as accepted.
struct PartialOutcome {
    const char* first;
    const char* second;
};

PartialOutcome AnswerPartial(xmlDoc* document, const Items& items, const std::string& answerText,
                             const std::string& detail) {
    std::string troquel1 = ZeroFilledChild(document, items.first, "CodTroquel", 10);
    if (detail.empty()) {
        size_t open = answerText.rfind('(');
        if (open == std::string::npos) {
            return {"01", "01"};
        }
        std::string code = answerText.substr(open + 1);
        if (!code.empty()) {
            code.pop_back();
        }
        return FMT_ZeroFill(code, 10) == troquel1 ? PartialOutcome{"00", "01"}
                                                  : PartialOutcome{"01", "00"};
    }
    bool firstMatches =
        FMT_Substring(detail, 0, 15) == ZeroFilledChild(document, items.first, "CodBarras", 15) &&
        FMT_Substring(detail, 15, 10) == troquel1;
    // A record too short to hold the amounts decides the item, sets nothing.
    if (detail.size() >= 50) {
        SetAmounts50(document, firstMatches ? items.first : items.second, detail);
    }
    return firstMatches ? PartialOutcome{"00", "01"} : PartialOutcome{"01", "00"};
}

const char* MessageFor(const char* code) {
    return strcmp(code, "00") == 0 ? kAccepted : kRejected;
}

void AnswerItemsAccepted(xmlDoc* document, const Items& items, const RequestState& request,
                         const std::string& status, const std::string& answerText,
                         const std::string& detail) {
    XML_AddTextChild(document, items.first, "", "Descripcion");
    const char* code1;
    const char* code2;
    bool tailForSecond = true;
    bool quantityForSecond = true;
    if (status == "VP") {
        PartialOutcome outcome = AnswerPartial(document, items, answerText, detail);
        code1 = outcome.first;
        code2 = outcome.second;
        tailForSecond = detail.empty();
    } else if (status == "VS") {
        code1 = code2 = "00";
        size_t length = detail.size();
        if (length >= 100) {
            SetAmounts50(document, items.first, detail.substr(0, 50));
            SetAmounts50(document, items.second, detail.substr(50, 50));
        } else if (length == 50) {
            SetAmounts50(document, items.first, detail);
        } else if (length == 38) {
            SetAmounts38(document, items.first, detail);
        } else if (length == 76) {
            SetAmounts38(document, items.first, detail.substr(0, 38));
            SetAmounts38(document, items.second, detail.substr(38, 38));
        }
    } else if (status == "NT") {
        code1 = "01";
        code2 = "04";
        tailForSecond = false;
        quantityForSecond = false;
    } else {
        return;
    }
    XML_AddTextChild(document, items.first, code1, "CodRta");
    XML_AddTextChild(document, items.second, code2, "CodRta");
    XML_AddTextChild(document, items.second, MessageFor(code2), "MensajeRta");
    XML_AddTextChild(document, items.first, MessageFor(code1), "MensajeRta");
    XML_AddTextChild(document, items.first, "", "CodAutorizacion");
    XML_AddTextChild(document, items.second, "", "CodAutorizacion");
    XML_AddTextChild(document, items.first, request.ItemQuantities[0], "CantidadAprobada");
    if (quantityForSecond) {
        XML_AddTextChild(document, items.second, request.ItemQuantities[1], "CantidadAprobada");
    }
    for (const char* name : {"ImporteACargoAfiliado", "CodSeveridad"}) {
        XML_AddTextChild(document, items.first, "", name);
        if (tailForSecond) {
            XML_AddTextChild(document, items.second, "", name);
        }
    }
}

void AnswerItemsRejected(xmlDoc* document, const Items& items, const RequestState& request) {
    for (const char* name : {"Descripcion", "CodRta", "MensajeRta", "CodAutorizacion"}) {
        XML_AddTextChild(document, items.first, "", name);
    }
    XML_AddTextChild(document, items.first, request.ItemQuantities[0], "CantidadAprobada");
    XML_AddTextChild(document, items.first, "", "ImporteACargoAfiliado");
    XML_AddTextChild(document, items.first, "", "CodSeveridad");
}

bool IsRejectionStatus(const std::string& status) {
    for (const char* known : {"ND", "NF", "NA", "NB", "NR", "NT"}) {
        if (status == known) {
            return true;
        }
    }
    return false;
}

// Returns whether the transaction was accepted.
bool AnswerMessageHeader(xmlDoc* document, xmlNode* header, const AnswerFields& answer) {
    std::string type = answer.Get("F99");
    bool cancellation = TRX_AnswerIsCancellation(type.c_str());
    XML_SetChildText(document, header, "TipoMsj", cancellation ? "110" : "210");
    xmlNode* general = XML_AddTextChild(document, header, "", "Rta");
    XML_AddTextChild(document, header, answer.Get("F52"),
                     cancellation ? "NroReferenciaCancel" : "NroReferencia");

    bool accepted = answer.Get("F00") == "00";
    if (accepted) {
        XML_AddTextChild(document, general, "00", "CodRtaGeneral");
        XML_AddTextChild(document, general,
                         cancellation ? "Cancelacion Correcta" : "Transaccion Correcta",
                         "Descripcion");
        XML_AddTextChild(document, general, "", "Mensaje");
    } else if (IsRejectionStatus(answer.Get("F50"))) {
        XML_AddTextChild(document, general, "01", "CodRtaGeneral");
        XML_AddTextChild(document, general, answer.Get("F51"), "Descripcion");
    }

    xmlNode* provider = XML_FirstChild(header, "Prestador");
    XML_AddTextChild(document, provider, "", "Direccion");
    XML_AddTextChild(document, provider, "", "CodParaFinanciador");
    return accepted;
}

void AnswerPrescriptionHeader(xmlDoc* document, xmlNode* header, const AnswerFields& answer) {
    XML_SetBlockChildText(document, header->children, "Credencial", "Numero", answer.Get("F08"));
    XML_SetBlockChildText(document, header->children, "Formulario", "Numero", answer.Get("F04"));
    xmlNode* additional = XML_AddTextChild(document, header, "", "RtaAdicional");
    xmlNode* line = XML_AddTextChild(document, additional, " ", "Linea");
    XML_AddTextChild(document, line, "", "Codigo");
    XML_AddTextChild(document, line, answer.Get("F51"), "Mensaje");
}

}  // namespace

int Quelmarin_WriteFileOutput(RequestState& request, const char* path, const char* tran) {
    auto start = std::chrono::steady_clock::now();
    LOG_Write(LOG_DEBUG, "Quelmarin_WriteFileOutput Entry");
    XmlDocPtr owned = std::move(request.CurrentDocument);
    xmlDoc* document = owned.get();
    AnswerFields answer(tran);
    std::string detail = answer.Get("F06");

    xmlNode* root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    if (root == nullptr) {
        LOG_ConsoleWrite(stderr, "documento vacio\n");
        return -1;
    }
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("MensajeADESFA")) != 0) {
        LOG_ConsoleWrite(stderr, "documento de tipo erroneo la raiz no es MensajeADESFA");
        return -1;
    }

    bool accepted = false;
    if (xmlNode* header = XML_FirstChild(root, "EncabezadoMensaje")) {
        accepted = AnswerMessageHeader(document, header, answer);
    }
    if (xmlNode* header = XML_FirstChild(root, "EncabezadoReceta")) {
        AnswerPrescriptionHeader(document, header, answer);
    }
    if (xmlNode* body = XML_FirstChild(root, "DetalleReceta")) {
        // The first and second Item elements, whatever separates them.
        Items items;
        items.first = XML_FirstChild(body, "Item");
        items.second = items.first != nullptr ? XML_FirstFrom(items.first->next, "Item") : nullptr;
        if (accepted) {
            AnswerItemsAccepted(document, items, request, answer.Get("F50"), answer.Get("F51"),
                                detail);
        } else {
            AnswerItemsRejected(document, items, request);
        }
    }

    int result = -1;
    if (request.Outlet == nullptr) {
        result = XML_SaveDocument(document, path);
    } else {
        std::string bytes;
        if (path != nullptr && XML_SerializeDocument(document, bytes)) {
            result = request.Outlet->Save(path, request.FileName, bytes);
        }
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LOG_ConsolePrintf(stdout, "\t\tSe tardo %f segundos en grabar archivo de salida\n",
                      elapsed.count());
    return result;
}
