#include "workdir/queue.h"

#include <sys/stat.h>

#include <cerrno>

#include "file/durable.h"
#include "file/file.h"
#include "file/whole_file.h"
#include "workdir/workdir.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!line.empty()) {
            text += line;
            text += kLineEnd;
        }
    }
    return text;
}

// Whether the file is missing, empty, or ends with a line feed: an append
// after a line a power loss cut short must not merge with it.
bool endsOnALineOfItsOwn(const std::string& path) {
    std::string bytes;
    return FILE_ReadWhole(path, bytes, kNoSizeLimit) != 0 || bytes.empty() || bytes.back() == '\n';
}

int appendLine(const std::string& path, std::string_view line) {
    std::string text = endsOnALineOfItsOwn(path) ? "" : std::string(kLineEnd);
    text.append(line).append(kLineEnd);
    return FILE_AppendDurable(path, text);
}

}  // namespace

bool QUEUE_IsAuthorizationNumber(std::string_view text) {
    if (text.size() != kAuthorizationNumberLength || (text[0] != 'G' && text[0] != 'I')) {
        return false;
    }
    for (size_t at = 1; at < text.size(); ++at) {
        if (!isDigit(text[at])) {
            return false;
        }
    }
    return true;
}

std::string QUEUE_FormatRecord(std::string_view requestTran, std::string_view number) {
    std::string record(requestTran);
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
        record.pop_back();
    }
    // A line end inside a value becomes a blank, here only: packets keep the
    // value as it is.
    for (char& c : record) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    if (record.empty() || record.back() != '|') {
        record += '|';
    }
    record.append("G52=").append(number).append("|");
    return record;
}

std::string QUEUE_RecordNumber(std::string_view record) {
    constexpr size_t kTailLength = 5 + kAuthorizationNumberLength + 1;
    if (record.size() < kTailLength || record.back() != '|') {
        return "";
    }
    const std::string_view tail = record.substr(record.size() - kTailLength);
    const std::string_view number = tail.substr(5, kAuthorizationNumberLength);
    if (tail.substr(0, 5) != "|G52=" || !QUEUE_IsAuthorizationNumber(number)) {
        return "";
    }
    return std::string(number);
}

std::string QUEUE_Path(const std::string& workDir) {
    return FILE_JoinPath({workDir, kQueueFileName});
}

std::string QUEUE_LeftoverPath(const std::string& workDir) {
    return FILE_JoinPath({workDir, kLeftoverQueueFileName});
}

std::string QUEUE_AcceptedPath(const std::string& workDir) {
    return FILE_JoinPath({workDir, kAcceptedFileName});
}

std::string QUEUE_SetAsidePath(const std::string& workDir) {
    return FILE_JoinPath({workDir, kSetAsideFileName});
}

bool QUEUE_Exists(const std::string& workDir) {
    struct stat info;
    return stat(QUEUE_Path(workDir).c_str(), &info) == 0;
}

int QUEUE_Append(const std::string& workDir, std::string_view record) {
    return appendLine(QUEUE_Path(workDir), record);
}

bool QUEUE_ReadLines(const std::string& workDir, std::vector<std::string>& lines) {
    return FILE_ReadLines(QUEUE_Path(workDir), lines);
}

size_t QUEUE_CountRecords(const std::vector<std::string>& lines) {
    size_t records = 0;
    for (const std::string& line : lines) {
        records += line.empty() ? 0 : 1;
    }
    return records;
}

int QUEUE_Replace(const std::string& workDir, const std::vector<std::string>& lines) {
    if (QUEUE_CountRecords(lines) == 0) {
        return QUEUE_Remove(workDir);
    }
    return FILE_WriteWhole(QUEUE_Path(workDir), joinLines(lines));
}

int QUEUE_Remove(const std::string& workDir) {
    return FILE_RemoveDurable(QUEUE_Path(workDir));
}

int QUEUE_KeepAccepted(const std::string& workDir, std::string_view answer) {
    return FILE_AppendDurable(QUEUE_AcceptedPath(workDir), std::string(answer).append(kLineEnd));
}

int QUEUE_SetAside(const std::string& workDir, std::string_view line) {
    return appendLine(QUEUE_SetAsidePath(workDir), line);
}

bool QUEUE_ReadAccepted(const std::string& workDir, std::vector<std::string>& lines) {
    return FILE_ReadLines(QUEUE_AcceptedPath(workDir), lines);
}

bool QUEUE_ReadSetAside(const std::string& workDir, std::vector<std::string>& lines) {
    return FILE_ReadLines(QUEUE_SetAsidePath(workDir), lines);
}
