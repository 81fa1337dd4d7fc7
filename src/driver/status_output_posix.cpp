// Names are bytes here: listed as they are, and printed as the console
// writer prints every text of the client's (a terminal under a UTF-8 locale
// gets UTF-8; a file or a pipe the bytes).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "driver/status_output.h"
#include "file/file.h"
#include "log/console.h"

const bool kStatusTextIsUtf8 = false;

bool Quelmarin_ListStatusFiles(const std::string& directory, bool missingIsEmpty,
                               std::vector<ListedFile>& files) {
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error) {
        return missingIsEmpty && error == std::errc::no_such_file_or_directory;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        ListedFile file{name, 0};
        const std::string path = FILE_JoinPath({directory, name});
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        file.modified = static_cast<int64_t>(info.st_mtime);
        files.push_back(std::move(file));
    }
    return !error;
}

std::string Quelmarin_StatusEncoding(const std::string& text) {
    return text;
}

void Quelmarin_WriteStatus(const std::string& report) {
    LOG_ConsoleWrite(stdout, report);
}
