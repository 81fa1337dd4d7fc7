#include "log/log_file.h"

FILE* LOG_OpenFile(const std::string& path) {
    return fopen(path.c_str(), "ab");
}

std::string LOG_FileName(const std::string& path) {
    return path;
}

bool LOG_FileMoved(FILE*, const std::string&) {
    return false;
}
