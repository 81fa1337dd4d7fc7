// Names are bytes here: listed and printed as they are.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "driver/status_output.h"
#include "file/file.h"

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
    fputs(report.c_str(), stdout);
}
