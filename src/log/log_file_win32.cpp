#include "log/log_file.h"

FILE* LOG_OpenFile(const char* path) {
    return fopen(path, "ab");
}
