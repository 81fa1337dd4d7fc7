// Listing the input directory on Windows: wide names, so that a name the
// ANSI code page cannot carry is seen (and set aside) rather than skipped in
// silence, and only files with the archive attribute.
#define WIN32_LEAN_AND_MEAN
#include <sys/stat.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/unique_files.h"
#include "file/win32_retry.h"
#include "intake/request_scan.h"
#include "intake/set_aside.h"
#include "log/event_log.h"
#include "log/log.h"

namespace {

constexpr int kMoveAttempts = 16;

// Moves the file `name` of `directory`, whose name the ANSI code page cannot
// carry, into the set-aside directory (under a free name), with a WARNING
// naming it in UTF-8; a move that fails is reported once (`reported`).
void setAsideUnrepresentable(const std::string& directory, const wchar_t* name,
                             PassedOverFiles& reported) {
    std::wstring from;
    std::wstring aside;
    if (!FILE_WideName(directory, from) ||
        !FILE_WideName(FILE_JoinPath({directory, kSetAsideDirectoryName}), aside)) {
        return;
    }
    from += L"\\";
    from += name;
    const std::string shown = FILE_Utf8Name(name);
    CreateDirectoryW(aside.c_str(), nullptr);
    for (int number = 0; number < kMoveAttempts; ++number) {
        std::wstring to = aside + L"\\" + name;
        if (number > 0) {
            to += L"." + std::to_wstring(number);
        }
        if (FILE_RetryWhileHeld([&] {
                return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
            })) {
            LOG_Write(LOG_WARNING,
                      "Quelmarin_Process nombre de archivo [%s] fuera de la pagina de codigos, "
                      "apartado en [%s]",
                      shown.c_str(), FILE_Utf8Name(to).c_str());
            EVENT_ReportUtf8(EventId::FileSetAside,
                             "[%s]: a name outside the code page, moved to [%s]", shown.c_str(),
                             FILE_Utf8Name(to).c_str());
            return;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (reported.ReportOnce(shown)) {
        const DWORD failure = GetLastError();
        const bool held = failure == ERROR_SHARING_VIOLATION || failure == ERROR_LOCK_VIOLATION;
        LOG_Write(LOG_ERROR,
                  "Quelmarin_Process nombre de archivo [%s] fuera de la pagina de codigos, no se "
                  "pudo apartar: error %lu%s",
                  shown.c_str(), static_cast<unsigned long>(failure),
                  held ? ", en uso por otro programa" : "");
    }
}

}  // namespace

// Every request file of `directory` that `passedOver` does not skip, in the
// order of the directory; marks of files no longer there are forgotten.
// `withoutArchive` (Windows, may be null) keeps the names already logged as
// passed over for lacking the archive attribute.
std::vector<std::string> Quelmarin_ReadRequestFiles(const std::string& directory,
                                                    PassedOverFiles& passedOver,
                                                    std::set<std::string>* withoutArchive) {
    RequestListing taken(passedOver);
    // A request file is one the pharmacy application has finished writing:
    // Windows sets the archive attribute on every file written, and an
    // application that marks its files while it writes them clears it. The
    // directory is listed with wide names, so that a name the ANSI code page
    // cannot carry is seen (and set aside) rather than skipped in silence.
    std::wstring pattern;
    if (!FILE_WideName(FILE_JoinPath({directory, "*.xml"}), pattern)) {
        return {};
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    std::set<std::string> stillWithout;
    if (search == INVALID_HANDLE_VALUE) {
        if (withoutArchive != nullptr) {
            withoutArchive->clear();
        }
        return taken.Finish();
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        std::string name;
        if (!FILE_AnsiName(found.cFileName, name)) {
            // Only a name that is itself "*.xml" (the search also matches
            // short names).
            const size_t length = wcslen(found.cFileName);
            if (length >= 4 && _wcsicmp(found.cFileName + length - 4, L".xml") == 0) {
                setAsideUnrepresentable(directory, found.cFileName, passedOver);
            }
            continue;
        }
        if (!Quelmarin_IsRequestFileName(name.c_str())) {
            continue;
        }
        const std::string path = FILE_JoinPath({directory, name});
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) == 0) {
            // Said once per file, or it would look stuck without a word.
            if (withoutArchive != nullptr && withoutArchive->count(name) == 0) {
                LOG_Write(LOG_WARNING,
                          "Quelmarin_Process archivo [%s] sin atributo de archivo (archive): "
                          "no se toma hasta que lo tenga",
                          path.c_str());
            }
            stillWithout.insert(name);
            continue;
        }
        if (path.size() >= MAX_PATH) {
            // The ANSI file functions cannot reach it.
            if (passedOver.ReportOnce(name)) {
                LOG_Write(LOG_ERROR, "Quelmarin_Process ruta demasiado larga [%s] (%zu caracteres)",
                          path.c_str(), path.size());
            }
            continue;
        }
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        taken.Consider(name.c_str(), info);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (withoutArchive != nullptr) {
        *withoutArchive = std::move(stillWithout);
    }
    return taken.Finish();
}
