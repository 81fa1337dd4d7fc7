// The list of interrupted requests. It is appended to durably and rewritten
// whole (write-temp, fsync, rename) when entries leave it, so that a crash
// leaves the old list or the new one.
#include "recovery/interrupted.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "file/durable.h"
#include "file/file.h"
#include "file/journal.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/log.h"
#include "workdir/workdir.h"

namespace {

std::string listPath(const std::string& workingDirectory) {
    return FILE_JoinPath({workingDirectory, kInterruptedListName});
}

// Whether the list can hold `request` on a line: a name, and no tab, line
// end or zero in any field.
bool writable(const InterruptedRequest& request) {
    const std::string_view breaking("\t\r\n\0", 4);
    return !request.Name.empty() && request.Name.find_first_of(breaking) == std::string::npos &&
           request.BackupPath.find_first_of(breaking) == std::string::npos &&
           request.Id.find_first_of(breaking) == std::string::npos;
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
        InterruptedRequest entry{std::string(line.substr(0, tab)), "", ""};
        std::string_view rest = line.substr(tab + 1);
        const size_t second = rest.find('\t');
        entry.BackupPath = rest.substr(0, second);
        // The writer leaves out the id's tab when it has none.
        const bool idTornAway = second != std::string_view::npos && second + 1 == rest.size();
        if (second != std::string_view::npos) {
            entry.Id = rest.substr(second + 1);
        }
        if (!writable(entry) || idTornAway) {
            // Not a line the client wrote: damaged, or two lines run
            // together by a torn end.
            LOG_Write(LOG_WARNING, "Quelmarin_Main linea de [%s] ilegible: se pasa por alto",
                      kInterruptedListName);
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string lineOf(const InterruptedRequest& request) {
    return request.Name + "\t" + request.BackupPath +
           (request.Id.empty() ? std::string() : "\t" + request.Id) + "\n";
}

bool same(const InterruptedRequest& a, const InterruptedRequest& b) {
    if (!a.Id.empty() || !b.Id.empty()) {
        return a.Id == b.Id;
    }
    return a.Name == b.Name && a.BackupPath == b.BackupPath;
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
    if (!writable(request)) {
        errno = EINVAL;
        return -1;
    }
    std::string content;
    if (FILE_ReadWhole(listPath(workingDirectory), content, kNoSizeLimit) != 0 && errno != ENOENT) {
        return -1;
    }
    for (const InterruptedRequest& listed : parse(content)) {
        if (same(listed, request)) {
            // Perhaps written by a run stopped before its sync: what is
            // there is made durable, name and all, before the request is
            // taken as listed (its journal entry is settled next).
            if (FILE_SyncFile(listPath(workingDirectory)) != 0 ||
                FILE_SyncDirectory(workingDirectory) != 0) {
                return -1;
            }
            return 0;
        }
    }
    // After a torn last line the entry starts a line of its own.
    std::string line;
    if (!content.empty() && content.back() != '\n') {
        line.push_back('\n');
    }
    line.append(lineOf(request));
    return FILE_AppendDurable(listPath(workingDirectory), line);
}

int Quelmarin_RemoveInterrupted(const std::string& workingDirectory,
                                const InterruptedRequest& request) {
    const std::string path = listPath(workingDirectory);
    std::string content;
    if (FILE_ReadWhole(path, content, kNoSizeLimit) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    std::string kept;
    bool removed = false;
    for (const InterruptedRequest& entry : parse(content)) {
        if (!removed && same(entry, request)) {
            removed = true;
        } else {
            kept += lineOf(entry);
        }
    }
    if (!removed) {
        return 0;
    }
    if (kept.empty()) {
        return FILE_RemoveDurable(path) == 0 ? 1 : -1;
    }
    return FILE_WriteWhole(path, kept) == 0 ? 1 : -1;
}

int Quelmarin_ForgetResubmitted(const std::string& workingDirectory, const std::string& name,
                                std::string_view content, const std::string& ownCopy) {
    int removed = 0;
    for (const InterruptedRequest& entry : Quelmarin_ReadInterrupted(workingDirectory)) {
        std::string copy;
        if (entry.Name != name || entry.BackupPath.empty() || entry.BackupPath == ownCopy ||
            FILE_ReadWhole(entry.BackupPath, copy, kNoSizeLimit) != 0 || copy != content) {
            continue;
        }
        if (Quelmarin_RemoveInterrupted(workingDirectory, entry) == -1) {
            return -1;
        }
        ++removed;
    }
    return removed;
}
