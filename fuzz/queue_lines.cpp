// The queue's reader (its lines, and the number each record ends with) on a
// queue file of arbitrary bytes: a line taken as a record is one the writer
// could have written (the writer's record of that Tran and number is the
// line); and on a queue built by the writer's own appends among damaged
// bytes (torn lines, zeros, foreign text), no record written is lost.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

// The record's request Tran: the line without "G52=<number>|".
std::string TranOf(const std::string& line) {
    return line.substr(0, line.size() - (4 + kAuthorizationNumberLength + 1));
}

void CheckLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::string number = QUEUE_RecordNumber(line);
        if (number.empty())
            continue;
        if (!QUEUE_IsAuthorizationNumber(number))
            fuzz::Fail("a record's number is not an authorization number");
        if (QUEUE_FormatRecord(TranOf(line), number) != line || line.front() != '|' ||
            line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) {
            fuzz::Fail("the queue reader takes a line the writer could not have written");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string work = fuzz::Scratch().File("queue");
    static const bool made = std::filesystem::create_directories(work) || true;
    (void)made;
    const std::string path = QUEUE_Path(work);

    // The bytes as they are.
    fuzz::WriteBytes(path, data, size);
    std::vector<std::string> lines;
    if (!QUEUE_ReadLines(work, lines))
        fuzz::Fail("an existing queue cannot be read");
    CheckLines(lines);

    // Records appended by the writer among damaged bytes.
    FuzzedDataProvider input(data, size);
    std::remove(path.c_str());
    std::vector<std::string> written;
    int sequence = 0;
    while (input.remaining_bytes() > 0 && written.size() < 20) {
        if (input.ConsumeBool()) {
            std::string damage = input.ConsumeRandomLengthString(64);
            FILE* out = fopen(path.c_str(), "ab");
            fwrite(damage.data(), 1, damage.size(), out);
            fclose(out);
        } else {
            std::string tran = "|G52=" + std::to_string(input.ConsumeIntegral<uint16_t>()) +
                               "|G99=" + input.ConsumeRandomLengthString(12);
            for (char& c : tran) {
                if (c == '\0')
                    c = ' ';  // a Tran ends at its first zero
            }
            char number[16];
            snprintf(number, sizeof number, "%c2024%07d", input.ConsumeBool() ? 'G' : 'I',
                     ++sequence);
            const std::string record = QUEUE_FormatRecord(tran, number);
            if (QUEUE_Append(work, record) != 0)
                fuzz::Fail("a record cannot be appended");
            written.push_back(record);
        }
    }
    lines.clear();
    QUEUE_ReadLines(work, lines);
    CheckLines(lines);
    size_t found = 0;
    for (const std::string& line : lines) {
        if (found < written.size() && line == written[found] &&
            QUEUE_RecordNumber(line) == QUEUE_RecordNumber(written[found])) {
            ++found;
        }
    }
    if (found != written.size())
        fuzz::Fail("a record the writer appended is not read back whole");
    if (QUEUE_CountRecords(lines) < written.size())
        fuzz::Fail("the queue counts fewer records than were appended");
    return 0;
}
