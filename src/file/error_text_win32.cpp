// Failure texts on Windows. The C runtime keeps the Windows error behind the
// errno it sets in _doserrno, per thread, and the file layer's own Win32
// calls put theirs there too (FILE_ErrnoFromWin32): so the text can tell a
// sharing violation from a refused permission whichever of the two failed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file/error_text.h"

bool FILE_HeldByAnother(int error) {
    const unsigned long system = static_cast<unsigned long>(_doserrno);
    return error == EACCES && (system == ERROR_SHARING_VIOLATION || system == ERROR_LOCK_VIOLATION);
}

const char* FILE_ErrorText(int error) {
    return FILE_HeldByAnother(error) ? "en uso por otro programa" : strerror(error);
}
