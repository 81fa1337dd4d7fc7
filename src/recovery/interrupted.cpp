// The list of interrupted requests. It is appended to durably and rewritten
// whole (write-temp, fsync, rename) when entries leave it, so that a crash
// leaves the old list or the new one.
#include "recovery/interrupted.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "file/durable.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "workdir/workdir.h"

namespace {

std::string listPath(const std::string& workingDirectory) {
    return FILE_JoinPath({workingDirectory, kInterruptedListName});
}

std::vector<InterruptedRequest> parse(std::string_view content) {
    std::vector<InterruptedRequest> entries;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) {
            continue;
        }
        entries.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    return entries;
}

std::string lineOf(const InterruptedRequest& request) {
    return request.Name + "\t" + request.BackupPath + "\n";
}

}  // namespace

std::vector<InterruptedRequest> Quelmarin_ReadInterrupted(const std::string& workingDirectory) {
    std::string content;
    if (FILE_ReadWhole(listPath(workingDirectory), content, kNoSizeLimit) != 0) {
        return {};
    }
    return parse(content);
}

int Quelmarin_AppendInterrupted(const std::string& workingDirectory,
                                const InterruptedRequest& request) {
    const std::string_view breaking = "\t\r\n";
    if (request.Name.empty() || request.Name.find_first_of(breaking) != std::string::npos ||
        request.BackupPath.find_first_of(breaking) != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return FILE_AppendDurable(listPath(workingDirectory), lineOf(request));
}

int Quelmarin_RemoveInterrupted(const std::string& workingDirectory, const std::string& name) {
    const std::string path = listPath(workingDirectory);
    std::string content;
    if (FILE_ReadWhole(path, content, kNoSizeLimit) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    std::string kept;
    bool removed = false;
    for (const InterruptedRequest& entry : parse(content)) {
        if (entry.Name == name) {
            removed = true;
        } else {
            kept += lineOf(entry);
        }
    }
    if (!removed) {
        return 0;
    }
    if (kept.empty()) {
        return unlink(path.c_str()) == 0 || errno == ENOENT ? 1 : -1;
    }
    return FILE_WriteWhole(path, kept) == 0 ? 1 : -1;
}
