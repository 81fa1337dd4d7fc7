// Tran operations. They allocate nothing and write only inside the sizes
// they are given: a field, separator or value that would not fit is refused
// with the operation's failure result and a level-4 line, the buffer as it was.
// The lookup keeps one module-wide result area, cleared at every lookup with
// valid arguments; its content is valid until the next lookup (single thread).
#include "trx/tran.h"

#include <cstring>

#include "log/log.h"

namespace {
char resultArea[kTranResultAreaSize];
}

int TRX_TranPutfield(char* tran, size_t size, const char* name, const char* value) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_TranPutfield Entry");
    if (tran == nullptr || name == nullptr || *name == '\0' || value == nullptr) {
        LOG_Write(LOG_TRX_ERROR, "TRX_TranPutfield valores de input invalidos");
        return -1;
    }
    size_t length = strnlen(tran, size);
    bool needSeparator = length == 0 || tran[length - 1] != '|';
    size_t nameLength = strlen(name);
    size_t valueLength = strlen(value);
    size_t grown = length + (needSeparator ? 1 : 0) + nameLength + 1 + valueLength;
    if (length >= size || grown >= size) {
        LOG_Write(LOG_TRX_ERROR, "TRX_TranPutfield campo [%s] no cabe en el buffer", name);
        return -1;
    }
    char* end = tran + length;
    if (needSeparator) {
        *end++ = '|';
    }
    memcpy(end, name, nameLength);
    end += nameLength;
    *end++ = '=';
    memcpy(end, value, valueLength);
    end[valueLength] = '\0';
    if (LOG_Enabled(LOG_TRX_DEBUG)) {
        LOG_Write(LOG_TRX_DEBUG, "TRX_TranPutfield Tran=[%s]", tran);
    }
    LOG_Write(LOG_TRX_DEBUG, "TRX_TranPutfield Exit");
    return 0;
}

void TRX_TranPutSeparator(char* tran, size_t size) {
    if (tran == nullptr || size == 0 || *tran == '\0') {
        return;
    }
    size_t length = strnlen(tran, size);
    if (length + 1 >= size) {
        LOG_Write(LOG_TRX_ERROR, "TRX_TranPutSeparator no hay lugar para el separador");
        return;
    }
    tran[length] = '|';
    tran[length + 1] = '\0';
}

char* TRX_TranGetField(const char* tran, const char* name, char* dest, size_t destSize) {
    LOG_Write(LOG_TRX_DEBUG, "TRX_TranGetField Entry");
    if (tran == nullptr || name == nullptr || *tran == '\0' || *name == '\0') {
        return nullptr;
    }
    memset(resultArea, 0, sizeof resultArea);
    if (dest == nullptr) {
        dest = resultArea;
        destSize = sizeof resultArea;
    }
    // The Tran is searched where it lies: no working copy, so no length limit.
    const char* match = strstr(tran, name);
    const char* equals = match != nullptr ? strchr(match, '=') : nullptr;
    const char* value = equals != nullptr ? equals + 1 : nullptr;
    const char* bar = value != nullptr ? strchr(value, '|') : nullptr;
    if (bar != nullptr) {
        size_t valueLength = static_cast<size_t>(bar - value);
        if (valueLength >= destSize) {
            LOG_Write(LOG_TRX_ERROR, "TRX_TranGetField valor de [%s] no cabe en el destino", name);
            LOG_Write(LOG_TRX_DEBUG, "TRX_TranGetField Exit");
            return nullptr;
        }
        if (valueLength > 0) {
            LOG_Write(LOG_TRX_DEBUG, "TRX_TranGetField copiando buffer");
        }
        // The caller may read a field into the very buffer that holds the Tran.
        memmove(dest, value, valueLength);
        dest[valueLength] = '\0';
        LOG_Write(LOG_TRX_DEBUG, "TRX_TranGetField Retorna=[%s]", dest);
    }
    LOG_Write(LOG_TRX_DEBUG, "TRX_TranGetField Exit");
    return dest;
}

short TRX_TranHasField(const char* tran, const char* name) {
    if (tran == nullptr || name == nullptr) {
        return 0;
    }
    return strstr(tran, name) != nullptr ? 1 : 0;
}

int TRX_TranDelField(char* tran, const char* name) {
    if (tran == nullptr || name == nullptr || *tran == '\0' || *name == '\0') {
        return -1;
    }
    char* match = strstr(tran, name);
    if (match == nullptr) {
        return 0;
    }
    char* bar = strchr(match, '|');
    if (bar == nullptr) {
        return 0;
    }
    memmove(match, bar + 1, strlen(bar + 1) + 1);
    return 0;
}
