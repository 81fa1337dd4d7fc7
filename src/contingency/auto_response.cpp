// Automatic authorization: the numbering, the automatic response and the
// queue record.
//
// The authorization number is "%c%4d%07d": "G" (a public host was reachable)
// or "I", the year of the numbering, the sequence number of that year. The
// sequence restarts at 1 with each calendar year (local time).
//
// Order of the steps, so that a crash at any point never gives a number twice:
// the new sequence number is saved first (a number saved is a number given
// out), then the response file is written, then the record is queued. A crash
// after saving only leaves a gap in the numbering.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "contingency/contingency.h"
#include "file/durable.h"
#include "file/file.h"
#include "log/log.h"
#include "trx/tran.h"
#include "xml/request_reader.h"
#include "xml/response_writer.h"

namespace {

// The reader refuses requests whose queue record could not be framed.
static_assert(kQueuedNumberFieldLength == 4 + kAuthorizationNumberLength + 1);

constexpr long kLastSequenceNumber = 9999999;

// The first line of a small text file, without its line end; empty when the
// file cannot be read. Windows-written files end their lines with "\r\n".
std::string readFirstLine(const std::string& path, bool* readable = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (readable != nullptr) {
        *readable = static_cast<bool>(in);
    }
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The integer its leading digits form; 0 for an empty or non-numeric text.
long leadingNumber(const std::string& text) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        if (value > (LONG_MAX - 9) / 10) {
            return LONG_MAX;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isYear(const std::string& text) {
    return text.size() == 4 && leadingNumber(text) >= 1000;
}

// Makes sure an append starts on a line of its own: a line left without its
// line feed (a write cut short by a power loss) must not merge with the next
// record.
bool endsWithLineFeedOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return true;
    }
    const std::streamoff size = in.tellg();
    if (size <= 0) {
        return true;
    }
    char last = '\n';
    in.seekg(size - 1);
    return !in.get(last) || last == '\n';
}

}  // namespace

const char* Quelmarin_AutoResponseText(const char* code, short flag) {
    if (code == nullptr) {
        return "";
    }
    // Flag 0 means no public host could be reached either: the client has no
    // network service at all, whatever step failed.
    if (strcmp(code, "01") == 0) {
        return flag == 1 ? "ERROR AL TRANSMITIR ARCHIVO DE VALIDACION"
                         : "ERROR NO SE DISPONE DE SERVICIO WEB";
    }
    if (strcmp(code, "03") == 0) {
        return "NO SE DISPONE SISTEMA VALIDACION";
    }
    if (strcmp(code, "04") == 0) {
        return "ERROR EN DATOS CABECERA";
    }
    if (strcmp(code, "05") == 0) {
        return "ERROR DE USUARIO O PASSWORD";
    }
    if (strcmp(code, "06") == 0) {
        return "ERROR EN EL FORMATO DE ARCHIVO (XML)";
    }
    if (strcmp(code, "07") == 0) {
        return flag == 1 ? "ERROR TIEMPO DE ESPERA AL RECIBIR ARCHIVO DE VALIDACION"
                         : "ERROR NO SE DISPONE DE SERVICIO WEB";
    }
    return "";
}

int Quelmarin_BuildAutoResponseTran(const char* authorizationNumber, const char* code, short flag,
                                    const char* requestTran, bool fixedWidth, char* out,
                                    size_t size) {
    char TipoTran[7] = {};
    TRX_TranGetField(requestTran, "G99", TipoTran, sizeof TipoTran);
    const char* fields[][2] = {{"F52", authorizationNumber},
                               {"F51", Quelmarin_AutoResponseText(code, flag)},
                               {"F50", "ND"},
                               {"F00", code},
                               {"F99", strcmp(TipoTran, "000020") == 0 ? "000021" : "000031"}};
    memset(out, 0, size);
    for (const auto& field : fields) {
        if (TRX_TranPutfield(out, size, field[0], field[1]) != 0) {
            return -1;
        }
    }
    TRX_TranPutSeparator(out, size);
    if (fixedWidth) {
        Quelmarin_NormalizeResponse(out, size);
    }
    return 0;
}

namespace {

// Without a number that can be given out, the request is still answered: an
// error response with the automatic response's text and no number, which the
// pharmacy can retry. Nothing is queued, since nothing was authorized. Left
// unanswered, the request would be gone from the input directory with no
// response to show for it.
int answerWithoutNumber(const ContingencySettings& settings, RequestState& request,
                        int terminalIndex, short flag, const char* code) {
    LOG_Write(17, "Quelmarin_GenAutoResponse receta [%s] respondida sin numero de autorizacion",
              request.FileName.c_str());
    Quelmarin_GenErrorResponse(settings, request, terminalIndex, "ND",
                               Quelmarin_AutoResponseText(code, flag));
    request.CurrentDocument.reset();
    LOG_Write(77, "Quelmarin_GenAutoResponse Exit");
    return -1;
}

}  // namespace

int Quelmarin_GenAutoResponse(const ContingencySettings& settings, RequestState& request,
                              int terminalIndex, short flag, const char* code, std::time_t now) {
    LOG_Write(77, "Quelmarin_GenAutoResponse Entry");
    const std::string anioPath = FILE_JoinPath({settings.WorkDir, "anio.txt"});
    const std::string nroautPath = FILE_JoinPath({settings.WorkDir, "nroaut.txt"});
    const std::string queuePath = FILE_JoinPath({settings.WorkDir, "trxautoresp.txt"});
    if (code == nullptr) {
        code = "";
    }

    // Stored year and current year.
    std::string Anio = readFirstLine(anioPath);
    char tmpAnio[16] = {};
    struct tm local {};
#ifdef _WIN32
    if (localtime_s(&local, &now) != 0 ||
#else
    if (localtime_r(&now, &local) == nullptr ||
#endif
        strftime(tmpAnio, sizeof tmpAnio, "%Y", &local) == 0) {
        LOG_Write(17, "Quelmarin_GenAutoResponse fecha invalida");
        request.CurrentDocument.reset();
        LOG_Write(77, "Quelmarin_GenAutoResponse Exit");
        return -1;
    }

    if (Anio != tmpAnio) {
        if (FILE_WriteWhole(anioPath, std::string(tmpAnio) + std::string(kLineEnd)) != 0) {
            // Restarting the count while "anio.txt" still names the old year
            // would restart it again at every call and repeat numbers: go on
            // with the stored numbering until the new year can be recorded.
            LOG_Write(17, "Quelmarin_GenAutoResponse grabando archivo anio.txt: %s",
                      strerror(errno));
            if (!isYear(Anio)) {
                Anio = tmpAnio;
            }
        } else {
            Anio = tmpAnio;
            if (::unlink(nroautPath.c_str()) != 0) {
                if (errno == ENOENT) {
                    LOG_Write(17,
                              "Quelmarin_GenAutoResponse borrando archivo nroaut.txt, ubicacion "
                              "erronea");
                } else if (errno == EACCES || errno == EPERM) {
                    LOG_Write(17,
                              "Quelmarin_GenAutoResponse borrando archivo nroaut.txt, no pudo "
                              "accederlo");
                }
            }
        }
    }

    const long lastNumber = leadingNumber(readFirstLine(nroautPath));
    if (lastNumber >= kLastSequenceNumber) {
        // Seven digits are all the number has: rather than repeat or widen it,
        // no more automatic authorizations this year.
        LOG_Write(17, "Quelmarin_GenAutoResponse numeracion agotada para el anio [%s]",
                  Anio.c_str());
        return answerWithoutNumber(settings, request, terminalIndex, flag, code);
    }
    const long newNumber = lastNumber + 1;

    // Anio holds 4 digits here: the current year, or the stored one kept
    // because the new year could not be recorded.
    const int year = static_cast<int>(leadingNumber(Anio));
    char CodRef[32] = {};
    snprintf(CodRef, sizeof CodRef, "%c%4d%07ld", flag != 0 ? 'G' : 'I', year, newNumber);

    // A number saved is a number given out: save it before anything carries
    // it, and give nothing out when it cannot be saved.
    if (FILE_WriteWhole(nroautPath, std::to_string(newNumber) + std::string(kLineEnd)) != 0) {
        LOG_Write(17, "Quelmarin_GenAutoResponse grabando archivo nroaut.txt: %s", strerror(errno));
        return answerWithoutNumber(settings, request, terminalIndex, flag, code);
    }

    char OutFileBuffer[kResponseTranSize] = {};
    char FilePath[257] = {};
    if (Quelmarin_BuildAutoResponseTran(CodRef, code, flag, request.Tran,
                                        settings.FixedWidthResponses, OutFileBuffer,
                                        sizeof OutFileBuffer) != 0) {
        LOG_Write(17, "Quelmarin_GenAutoResponse WriteFileOutput");
        request.CurrentDocument.reset();
    } else if (FILE_BuildPath(FilePath, sizeof FilePath, settings.RootPathOut.c_str(),
                              request.FileName.c_str(), nullptr) != 0) {
        LOG_Write(17, "Quelmarin_GenAutoResponse WriteFileOutput");
        request.CurrentDocument.reset();
    } else if (Quelmarin_WriteFileOutput(request, FilePath, OutFileBuffer) == -1) {
        LOG_Write(17, "Quelmarin_GenAutoResponse WriteFileOutput");
    }

    // The queue record: the request Tran up to its first line feed, closed,
    // then the authorization number as the last G52.
    const size_t requestLength = strnlen(request.Tran, sizeof request.Tran);
    std::string TmpFileBuffer(request.Tran, requestLength);
    TmpFileBuffer = TmpFileBuffer.substr(0, TmpFileBuffer.find('\n'));
    if (TmpFileBuffer.empty() || TmpFileBuffer.back() != '|') {
        TmpFileBuffer += '|';
    }
    TmpFileBuffer += "G52=";
    TmpFileBuffer += CodRef;
    TmpFileBuffer += '|';
    TmpFileBuffer += kLineEnd;
    if (!endsWithLineFeedOrEmpty(queuePath)) {
        TmpFileBuffer = std::string(kLineEnd) + TmpFileBuffer;
    }
    int result = 0;
    if (FILE_AppendDurable(queuePath, TmpFileBuffer) != 0) {
        LOG_Write(17, "Quelmarin_GenAutoResponse grabando archivo trxautoresp.txt: %s",
                  strerror(errno));
        result = -1;
    }
    LOG_Write(77, "Quelmarin_GenAutoResponse Exit");
    return result;
}
