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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contingency/contingency.h"
#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "log/local_time.h"
#include "log/log.h"
#include "trx/packet.h"
#include "trx/tran.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"
#include "xml/request_reader.h"
#include "xml/response_writer.h"

namespace {

// The reader refuses requests whose queue record could not be framed.
static_assert(kQueuedNumberFieldLength == 4 + kAuthorizationNumberLength + 1);

constexpr long kLastSequenceNumber = 9999999;

// The first line of a small numbering file, without its line end.
struct StoredLine {
    enum State { Missing, Unreadable, Read } state = Missing;
    int error = 0;  // errno when Unreadable
    std::string text;
};

StoredLine readFirstLine(const std::string& path) {
    StoredLine stored;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        stored.error = errno;
        stored.state = errno == ENOENT ? StoredLine::Missing : StoredLine::Unreadable;
        return stored;
    }
    char line[64] = {};
    if (fgets(line, sizeof line, file) == nullptr && ferror(file)) {
        stored.error = errno;
        stored.state = StoredLine::Unreadable;
    } else {
        stored.state = StoredLine::Read;
        stored.text = line;
        stored.text = stored.text.substr(0, stored.text.find_first_of("\r\n"));
    }
    fclose(file);
    return stored;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The year a numbering file names: 4 digits after any blanks, whatever
// follows them; 0 when it names none.
int storedYear(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    int year = 0;
    size_t digits = 0;
    for (; at < text.size() && isDigit(text[at]); ++at, ++digits) {
        year = digits < 4 ? year * 10 + (text[at] - '0') : year;
    }
    return digits == 4 && year >= 1000 ? year : 0;
}

// The number as atoi reads it (blanks, a sign, digits), saturated; a
// negative number counts as 0.
long storedNumber(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && (isBlank(text[at]) || text[at] == '\v' || text[at] == '\f')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        if (value > (LONG_MAX - 9) / 10) {
            value = LONG_MAX;
            break;
        }
        value = value * 10 + (text[at] - '0');
    }
    return negative ? 0 : value;
}

// The year of the numbering and the last number given out in it.
struct Numbering {
    int year = 0;
    long last = 0;
};

void logDeleteFailure(int error) {
    if (error == ENOENT) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_GenAutoResponse borrando archivo nroaut.txt, ubicacion erronea");
    } else if (error == EACCES || error == EPERM) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_GenAutoResponse borrando archivo nroaut.txt, no pudo accederlo");
    }
}

// Reads the numbering from "anio.txt" and "nroaut.txt" for `currentYear`,
// starting a new year's numbering when that year is later than the stored
// one. A number is never given twice: the count starts again at 1 only for a
// later year than a valid stored one, or on a fresh installation; a damaged
// year beside a readable number continues from that number, and a clock set
// back keeps the stored year's numbering. false when no number can be given
// (logged).
bool currentNumbering(const std::string& anioPath, const std::string& nroautPath, int currentYear,
                      Numbering& numbering) {
    const StoredLine anio = readFirstLine(anioPath);
    StoredLine nroaut = readFirstLine(nroautPath);
    if (nroaut.state == StoredLine::Unreadable) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse leyendo archivo nroaut.txt: %s",
                  FILE_ErrorText(nroaut.error));
        return false;
    }
    const int stored = anio.state == StoredLine::Read ? storedYear(anio.text) : 0;
    const std::string yearLine = std::to_string(currentYear) + std::string(kLineEnd);
    if (stored != 0 && currentYear <= stored) {
        if (currentYear < stored) {
            LOG_Write(LOG_WARNING,
                      "Quelmarin_GenAutoResponse el anio actual [%d] es anterior al de la "
                      "numeracion [%d]; sigue la numeracion de [%d]",
                      currentYear, stored, stored);
        }
        numbering = {stored, storedNumber(nroaut.text)};
        return true;
    }
    if (stored == 0 && nroaut.state == StoredLine::Read) {
        // Restarting here would give again every number up to the stored one.
        numbering = {currentYear, storedNumber(nroaut.text)};
        LOG_Write(LOG_WARNING,
                  "Quelmarin_GenAutoResponse archivo anio.txt ilegible o da\xf1"
                  "ado [%s]; la "
                  "numeracion sigue desde nroaut.txt [%ld]",
                  anio.text.c_str(), numbering.last);
        if (FILE_WriteWhole(anioPath, yearLine) != 0) {
            LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse grabando archivo anio.txt: %s",
                      FILE_ErrorText(errno));
        }
        return true;
    }
    // A new year, or a fresh installation.
    if (FILE_WriteWhole(anioPath, yearLine) != 0) {
        // Restarting the count while "anio.txt" still names the old year
        // would restart it again at every call and repeat numbers: go on
        // with the stored numbering until the new year can be recorded.
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse grabando archivo anio.txt: %s",
                  FILE_ErrorText(errno));
        numbering = {stored != 0 ? stored : currentYear, storedNumber(nroaut.text)};
        return true;
    }
    if (::unlink(nroautPath.c_str()) != 0) {
        logDeleteFailure(errno);
        // A number that cannot be deleted goes on counting.
        nroaut = readFirstLine(nroautPath);
        if (nroaut.state == StoredLine::Unreadable) {
            LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse leyendo archivo nroaut.txt: %s",
                      FILE_ErrorText(nroaut.error));
            return false;
        }
    } else {
        nroaut = StoredLine{};
    }
    numbering = {currentYear, storedNumber(nroaut.text)};
    return true;
}

// Whether nroaut.txt's line reads as a number the client wrote: blanks, then
// digits, and nothing else.
bool isNumberLine(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    const size_t digits = at;
    while (at < text.size() && isDigit(text[at])) {
        ++at;
    }
    return at > digits && at == text.size();
}

// The highest sequence of `year` among the authorization numbers the
// working directory's records carry (the queue and the lines set aside), 0
// when none does: numbers already given out, whatever nroaut.txt says.
long highestRecordedSequence(const std::string& workDir, int year) {
    std::vector<std::string> lines;
    QUEUE_ReadLines(workDir, lines);
    QUEUE_ReadSetAside(workDir, lines);
    long highest = 0;
    for (const std::string& line : lines) {
        const std::string number = QUEUE_RecordNumber(line);
        if (!number.empty() && std::stoi(number.substr(1, 4)) == year) {
            highest = std::max(highest, std::stol(number.substr(5)));
        }
    }
    return highest;
}

// Never below a number already given out: a lost, emptied or damaged
// nroaut.txt continues above the highest number the records carry, and says
// so; without any, the numbering restarts, and says why.
void applyFloor(const std::string& workDir, bool yearWasStored, const StoredLine& nroaut,
                Numbering& numbering) {
    const long highest = highestRecordedSequence(workDir, numbering.year);
    if (highest > numbering.last) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_GenAutoResponse nroaut.txt [%ld] por debajo del numero mas alto ya "
                  "dado en los registros [%ld]; la numeracion sigue desde alli",
                  numbering.last, highest);
        numbering.last = highest;
    } else if (numbering.last == 0 && yearWasStored &&
               (nroaut.state != StoredLine::Read || !isNumberLine(nroaut.text))) {
        LOG_Write(LOG_WARNING,
                  "Quelmarin_GenAutoResponse archivo nroaut.txt ausente, ilegible o da\xf1"
                  "ado [%s] y sin numeros del anio [%d] en los registros; la numeracion "
                  "empieza de nuevo",
                  nroaut.text.c_str(), numbering.year);
    }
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
    // The prescription and beneficiary numbers are what an application
    // matches an answer by: the writer puts F04 and F08 into
    // Formulario/Numero and Credencial/Numero, so they go back as the request
    // sent them, the way the gateway echoes them. Read whole, however long.
    const size_t longest = requestTran != nullptr ? strlen(requestTran) + 1 : 1;
    std::string NroReceta(longest, '\0');
    std::string NroBenp(longest, '\0');
    TRX_TranGetField(requestTran, "G04", NroReceta.data(), NroReceta.size());
    TRX_TranGetField(requestTran, "G08", NroBenp.data(), NroBenp.size());
    const char* fields[][2] = {{"F52", authorizationNumber},
                               {"F51", Quelmarin_AutoResponseText(code, flag)},
                               {"F50", "ND"},
                               {"F00", code},
                               {"F04", NroReceta.c_str()},
                               {"F08", NroBenp.c_str()},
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
    LOG_Write(LOG_ERROR,
              "Quelmarin_GenAutoResponse receta [%s] respondida sin numero de autorizacion",
              request.FileName.c_str());
    Quelmarin_GenErrorResponse(settings, request, terminalIndex, "ND",
                               Quelmarin_AutoResponseText(code, flag));
    request.CurrentDocument.reset();
    LOG_Write(LOG_DEBUG, "Quelmarin_GenAutoResponse Exit");
    return -1;
}

}  // namespace

int Quelmarin_GenAutoResponse(const ContingencySettings& settings, RequestState& request,
                              int terminalIndex, short flag, const char* code, std::time_t now,
                              RequestLife* life) {
    LOG_Write(LOG_DEBUG, "Quelmarin_GenAutoResponse Entry");
    const std::string anioPath = FILE_JoinPath({settings.WorkingDirectory, kYearFileName});
    const std::string nroautPath = FILE_JoinPath({settings.WorkingDirectory, kNumberFileName});
    if (code == nullptr) {
        code = "";
    }

    // Current year.
    const std::string tmpAnio = LOG_FormatLocalTime(now, "%Y");
    if (tmpAnio.empty()) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse fecha invalida");
        request.CurrentDocument.reset();
        LOG_Write(LOG_DEBUG, "Quelmarin_GenAutoResponse Exit");
        return -1;
    }

    // Whether a year was on record before this call: without one this is a
    // fresh installation, whose numbering starts at 1 without a word.
    const bool yearWasStored = storedYear(readFirstLine(anioPath).text) != 0;
    Numbering numbering;
    if (!currentNumbering(anioPath, nroautPath, atoi(tmpAnio.c_str()), numbering)) {
        return answerWithoutNumber(settings, request, terminalIndex, flag, code);
    }
    applyFloor(settings.WorkingDirectory, yearWasStored, readFirstLine(nroautPath), numbering);
    if (numbering.last >= kLastSequenceNumber) {
        // Seven digits are all the number has: rather than repeat or widen it,
        // no more automatic authorizations this year.
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse numeracion agotada para el anio [%d]",
                  numbering.year);
        return answerWithoutNumber(settings, request, terminalIndex, flag, code);
    }
    const long newNumber = numbering.last + 1;
    const int year = numbering.year;
    char CodRef[32] = {};
    snprintf(CodRef, sizeof CodRef, "%c%4d%07ld", flag != 0 ? 'G' : 'I', year, newNumber);

    // Built before the number is given out: a response that cannot be built
    // leaves no number behind.
    char OutFileBuffer[kResponseTranSize] = {};
    if (Quelmarin_BuildAutoResponseTran(CodRef, code, flag, request.Tran,
                                        settings.FixedWidthResponses, OutFileBuffer,
                                        sizeof OutFileBuffer) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse WriteFileOutput");
        return answerWithoutNumber(settings, request, terminalIndex, flag, code);
    }

    // A number saved is a number given out: save it before anything carries
    // it, and give nothing out when it cannot be saved.
    if (FILE_WriteWhole(nroautPath, std::to_string(newNumber) + std::string(kLineEnd)) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse grabando archivo nroaut.txt: %s",
                  FILE_ErrorText(errno));
        return answerWithoutNumber(settings, request, terminalIndex, flag, code);
    }

    const std::string record = QUEUE_FormatRecord(
        std::string_view(request.Tran, strnlen(request.Tran, sizeof request.Tran)), CodRef);
    if (life != nullptr) {
        life->NumberGiven(CodRef, record);
    }
    if (settings.NumberGiven) {
        settings.NumberGiven(CodRef, record);
    }
    const bool responseWritten =
        Quelmarin_WriteFileOutput(request,
                                  FILE_JoinPath({settings.RootPathOut, request.FileName}).c_str(),
                                  OutFileBuffer) == 0;
    if (!responseWritten) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse WriteFileOutput");
    }

    // A response that was neither written nor kept is no answer. The number
    // it carries is queued all the same when it reaches the pharmacy later
    // (held); one the pharmacy never gets is never forwarded.
    int result = responseWritten ? 0 : -1;
    if (life != nullptr && !life->ResponseGoes()) {
        LOG_Write(LOG_ERROR,
                  "Quelmarin_GenAutoResponse autorizacion [%s] sin respuesta a la farmacia: no se "
                  "encola",
                  CodRef);
        result = -1;
    } else if (QUEUE_Append(settings.WorkingDirectory, record) != 0) {
        LOG_Write(LOG_ERROR, "Quelmarin_GenAutoResponse grabando archivo %s: %s", kQueueFileName,
                  FILE_ErrorText(errno));
        result = -1;
    } else if (life != nullptr) {
        life->NumberQueued();
    }
    LOG_Write(LOG_DEBUG, "Quelmarin_GenAutoResponse Exit");
    return result;
}
