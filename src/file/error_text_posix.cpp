// Failure texts on POSIX: the C library's own.
#include <cstring>

#include "file/error_text.h"

bool FILE_HeldByAnother(int) {
    return false;
}

const char* FILE_ErrorText(int error) {
    return strerror(error);
}
