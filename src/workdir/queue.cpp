#include "workdir/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "file/durable.h"
#include "file/file.h"
#include "file/unique_files.h"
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
    // One record a line: a line end inside a value becomes a blank. The
    // reader already sends every control character as a blank, so a record
    // it made carries what the packet carried.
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
    // A Tran begins with "|" and holds no zero or line end: a line that
    // does (zeros a crash left where a file grew, foreign bytes before a
    // record) was not written as a record, whatever it ends with.
    if (record.front() != '|' ||
        record.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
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

namespace {

// A number as std::to_string writes one that is not negative: digits, no
// leading zero but for 0 itself, and no more than a long long holds.
bool canonicalNumber(std::string_view text, long long& value) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    long long number = 0;
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    value = number;
    return true;
}

std::string refusalsPath(const std::string& workDir) {
    return FILE_JoinPath({workDir, kRefusalsFileName});
}

// One line of the refusals file; a tab or a line end in the answer would
// break it, and a zero would make it unreadable, so they become blanks.
std::string refusalLine(const QueueRefusal& refusal) {
    std::string answer = refusal.lastAnswer;
    for (char& c : answer) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '\0') {
            c = ' ';
        }
    }
    return refusal.number + "\t" + std::to_string(refusal.count) + "\t" +
           std::to_string(refusal.first) + "\t" + answer;
}

int writeRefusals(const std::string& workDir, const std::vector<QueueRefusal>& refusals) {
    if (refusals.empty()) {
        return FILE_RemoveDurable(refusalsPath(workDir));
    }
    std::vector<std::string> lines;
    for (const QueueRefusal& refusal : refusals) {
        lines.push_back(refusalLine(refusal));
    }
    return FILE_WriteWhole(refusalsPath(workDir), joinLines(lines));
}

}  // namespace

std::vector<QueueRefusal> QUEUE_ReadRefusals(const std::string& workDir) {
    std::vector<std::string> lines;
    std::vector<QueueRefusal> refusals;
    if (!FILE_ReadLines(refusalsPath(workDir), lines)) {
        return refusals;
    }
    for (const std::string& line : lines) {
        const size_t first = line.find('\t');
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        const size_t third = second == std::string::npos ? second : line.find('\t', second + 1);
        if (third == std::string::npos || !QUEUE_IsAuthorizationNumber(line.substr(0, first))) {
            continue;
        }
        QueueRefusal refusal;
        refusal.number = line.substr(0, first);
        long long count = 0;
        // Only a line as it is written counts (a damaged one is left out):
        // the count and the time in plain digits, the answer on its line.
        if (!canonicalNumber(line.substr(first + 1, second - first - 1), count) || count < 1 ||
            count > LONG_MAX ||
            !canonicalNumber(line.substr(second + 1, third - second - 1), refusal.first) ||
            line.find_first_of(std::string_view("\t\r\0", 3), third + 1) != std::string::npos) {
            continue;
        }
        refusal.count = static_cast<long>(count);
        refusal.lastAnswer = line.substr(third + 1);
        // One line a record: a second one of its number was never written.
        const bool known =
            std::any_of(refusals.begin(), refusals.end(),
                        [&](const QueueRefusal& r) { return r.number == refusal.number; });
        if (!known) {
            refusals.push_back(std::move(refusal));
        }
    }
    return refusals;
}

int QUEUE_RecordRefusal(const std::string& workDir, const std::string& number,
                        std::string_view answer, long long now) {
    std::vector<QueueRefusal> refusals = QUEUE_ReadRefusals(workDir);
    auto known = std::find_if(refusals.begin(), refusals.end(),
                              [&](const QueueRefusal& r) { return r.number == number; });
    if (known == refusals.end()) {
        refusals.push_back({number, 0, now, ""});
        known = refusals.end() - 1;
    }
    ++known->count;
    known->lastAnswer = std::string(answer);
    return writeRefusals(workDir, refusals);
}

int QUEUE_ForgetRefusals(const std::string& workDir, const std::string& number) {
    if (!FILE_PathTaken(refusalsPath(workDir))) {
        return 0;
    }
    std::vector<QueueRefusal> refusals = QUEUE_ReadRefusals(workDir);
    const size_t before = refusals.size();
    std::erase_if(refusals, [&](const QueueRefusal& r) { return r.number == number; });
    return refusals.size() == before ? 0 : writeRefusals(workDir, refusals);
}

bool QUEUE_RefusalNeedsAPerson(const QueueRefusal& refusal, long long now) {
    return refusal.count >= kQueueRefusalsForAPerson ||
           now - refusal.first >= kQueueRefusalAgeForAPerson;
}
