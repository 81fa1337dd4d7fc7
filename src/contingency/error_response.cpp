// Error responses and the fixed-width normalisation of generated responses.
//
// A generated response Tran is always closed by "|" before it is normalised
// and after: the lookups read a value only up to the next "|", so an unclosed
// last field would be invisible to the response writer (a response without a
// readable F99 is written as a cancellation).
#include <cstring>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "file/file.h"
#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "xml/response_writer.h"

namespace {

enum class Pad { ZerosLeft, SpacesRight };

struct FieldWidth {
    const char* name;
    size_t width;
    Pad pad;
};

// The order in which the fields end up at the end of the Tran. F77 and F41
// are handled apart (fixed value; only when present).
constexpr FieldWidth kWidths[] = {
    {"F01", 10, Pad::ZerosLeft},   {"F77", 0, Pad::ZerosLeft},  {"F04", 20, Pad::ZerosLeft},
    {"F08", 10, Pad::ZerosLeft},   {"F41", 0, Pad::ZerosLeft},  {"F50", 2, Pad::ZerosLeft},
    {"F51", 50, Pad::SpacesRight}, {"F52", 12, Pad::ZerosLeft}, {"F99", 6, Pad::ZerosLeft},
};

// Only lengthens: a value at or beyond its width is kept whole.
std::string widen(const char* value, size_t width, Pad pad) {
    std::string widened(value);
    if (widened.size() < width) {
        size_t missing = width - widened.size();
        if (pad == Pad::ZerosLeft) {
            widened.insert(0, missing, '0');
        } else {
            widened.append(missing, ' ');
        }
    }
    return widened;
}

}  // namespace

void Quelmarin_NormalizeResponse(char* tran, size_t size) {
    if (tran == nullptr || size == 0) {
        return;
    }
    size_t length = strnlen(tran, size);
    if (length >= size) {
        return;
    }
    // Work on a copy with room for every widened field, so that a Tran that
    // would outgrow the caller's buffer is refused whole instead of losing a
    // field half way.
    size_t workSize = length + 256;
    for (const FieldWidth& field : kWidths) {
        workSize += field.width + 8;
    }
    std::vector<char> work(tran, tran + length);
    work.resize(workSize, '\0');
    while (length > 1 && (work[length - 1] == '\r' || work[length - 1] == '\n')) {
        work[--length] = '\0';
    }
    // A value read never exceeds the Tran itself.
    std::vector<char> value(workSize, '\0');
    for (const FieldWidth& field : kWidths) {
        const bool isF77 = strcmp(field.name, "F77") == 0;
        const bool isF41 = strcmp(field.name, "F41") == 0;
        if (isF41 && !TRX_TranHasField(work.data(), field.name)) {
            continue;
        }
        std::string widened = "internet";
        if (!isF77) {
            value.assign(value.size(), '\0');
            TRX_TranGetField(work.data(), field.name, value.data(), value.size());
            widened = widen(value.data(), field.width, field.pad);
        }
        TRX_TranDelField(work.data(), field.name);
        if (TRX_TranPutfield(work.data(), work.size(), field.name, widened.c_str()) != 0) {
            LOG_Write(LOG_ERROR, "Quelmarin_NormalizeResponse campo [%s] no cabe", field.name);
            return;
        }
    }
    TRX_TranPutSeparator(work.data(), work.size());
    size_t normalisedLength = strlen(work.data());
    if (normalisedLength >= size) {
        LOG_Write(LOG_ERROR, "Quelmarin_NormalizeResponse respuesta de %zu bytes no cabe en %zu",
                  normalisedLength, size);
        return;
    }
    memcpy(tran, work.data(), normalisedLength + 1);
}

int Quelmarin_BuildErrorResponseTran(const ContingencySettings& settings, const char* requestTran,
                                     int terminalIndex, const char* code, const char* text,
                                     char* out, size_t size) {
    char CodeFarm[11] = {};
    char NroReceta[21] = {};
    char NroBenp[11] = {};
    char TipoTran[7] = {};
    TRX_TranGetField(requestTran, "G01", CodeFarm, sizeof CodeFarm);
    LOG_Write(LOG_DEBUG, "Quelmarin_GenErrorResponse CodeFarm=[%s]", CodeFarm);
    TRX_TranGetField(requestTran, "G04", NroReceta, sizeof NroReceta);
    LOG_Write(LOG_DEBUG, "Quelmarin_GenErrorResponse NroReceta=[%s]", NroReceta);
    TRX_TranGetField(requestTran, "G08", NroBenp, sizeof NroBenp);
    LOG_Write(LOG_DEBUG, "Quelmarin_GenErrorResponse NroBenp=[%s]", NroBenp);
    TRX_TranGetField(requestTran, "G99", TipoTran, sizeof TipoTran);
    LOG_Write(LOG_DEBUG, "Quelmarin_GenErrorResponse TipoTran=[%s]", TipoTran);

    const char* terminalName = "";
    if (terminalIndex >= 0 && static_cast<size_t>(terminalIndex) < settings.Terminals.size()) {
        terminalName = settings.Terminals[static_cast<size_t>(terminalIndex)].c_str();
    }
    const char* fields[][2] = {{"F01", CodeFarm},
                               {"F04", NroReceta},
                               {"F08", NroBenp},
                               {"F41", terminalName},
                               {"F50", code != nullptr ? code : ""},
                               {"F51", text != nullptr ? text : ""},
                               {"F99", strcmp(TipoTran, kValidationTransaction.requestType) == 0
                                           ? kValidationTransaction.ownAnswerType
                                           : kOtherTransaction.ownAnswerType}};
    memset(out, 0, size);
    for (const auto& field : fields) {
        if (TRX_TranPutfield(out, size, field[0], field[1]) != 0) {
            return -1;
        }
    }
    TRX_TranPutSeparator(out, size);
    if (settings.FixedWidthResponses) {
        Quelmarin_NormalizeResponse(out, size);
    }
    return 0;
}

int Quelmarin_GenErrorResponse(const ContingencySettings& settings, RequestState& request,
                               int terminalIndex, const char* code, const char* text) {
    LOG_Write(LOG_DEBUG, "Quelmarin_GenErrorResponse Entry");
    char OutFileBuffer[kResponseTranSize] = {};
    int result = 0;
    if (Quelmarin_BuildErrorResponseTran(settings, request.Tran, terminalIndex, code, text,
                                         OutFileBuffer, sizeof OutFileBuffer) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenErrorResponse respuesta no cabe en el buffer");
        request.CurrentDocument.reset();
        result = -1;
    } else if (Quelmarin_WriteFileOutput(
                   request, FILE_JoinPath({settings.RootPathOut, request.FileName}).c_str(),
                   OutFileBuffer) == -1) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenErrorResponse WriteFileOutput");
        result = -1;
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_GenErrorResponse Exit");
    return result;
}
