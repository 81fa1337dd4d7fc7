// The reader of the gateway's refusal counts ("trxautoresprechazos.txt") on
// arbitrary bytes: a refusal it takes is one the writer could have written
// (its line, as the writer writes it, is in the file), no record's refusals
// are taken twice; and counts the writer keeps read back as kept, whatever
// damaged lines lie around them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "file/whole_file.h"
#include "fuzz_support.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

std::string LineOf(const QueueRefusal& refusal) {
    return refusal.number + "\t" + std::to_string(refusal.count) + "\t" +
           std::to_string(refusal.first) + "\t" + refusal.lastAnswer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string work = fuzz::Scratch().File("refusals");
    static const bool made = std::filesystem::create_directories(work) || true;
    (void)made;
    const std::string path = work + "/" + kRefusalsFileName;

    fuzz::WriteBytes(path, data, size);
    std::vector<std::string> lines;
    FILE_ReadLines(path, lines);
    const std::set<std::string> present(lines.begin(), lines.end());
    std::set<std::string> numbers;
    for (const QueueRefusal& refusal : QUEUE_ReadRefusals(work)) {
        if (!QUEUE_IsAuthorizationNumber(refusal.number) || refusal.count < 1 ||
            refusal.first < 0 || refusal.lastAnswer.find_first_of("\t\r\n") != std::string::npos ||
            present.count(LineOf(refusal)) == 0) {
            fuzz::Fail("the refusal reader takes a line the writer could not have written");
        }
        if (!numbers.insert(refusal.number).second)
            fuzz::Fail("the refusal reader takes one record's refusals twice");
    }

    // Refusals counted by the writer, damaged lines put among them.
    FuzzedDataProvider input(data, size);
    std::remove(path.c_str());
    std::vector<QueueRefusal> expected;
    int sequence = 0;
    while (input.remaining_bytes() > 0 && sequence < 8) {
        if (input.ConsumeBool()) {
            // A damaged line: the writer rewrites the file whole, so damage
            // sits on lines of its own.
            // (No record's number: "G" and "I" are written small.)
            std::string damage = input.ConsumeRandomLengthString(40);
            for (char& c : damage) {
                if (c == '\n')
                    c = ' ';
                if (c == 'G' || c == 'I')
                    c = static_cast<char>(c + 32);
            }
            FILE* out = fopen(path.c_str(), "ab");
            fprintf(out, "%s\n", damage.c_str());
            fclose(out);
            continue;
        }
        char number[16];
        snprintf(number, sizeof number, "G2024%07d", ++sequence);
        const std::string answer = input.ConsumeRandomLengthString(30);
        const long long when = input.ConsumeIntegralInRange<long long>(0, 4102444800LL);
        const int times = input.ConsumeIntegralInRange<int>(1, 3);
        for (int i = 0; i < times; ++i) {
            if (QUEUE_RecordRefusal(work, number, answer, when) != 0)
                fuzz::Fail("a refusal cannot be counted");
        }
        std::string kept = answer;
        for (char& c : kept) {
            if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
                c = ' ';
        }
        expected.push_back({number, times, when, kept});
    }
    const std::vector<QueueRefusal> read = QUEUE_ReadRefusals(work);
    for (const QueueRefusal& want : expected) {
        bool found = false;
        for (const QueueRefusal& got : read) {
            found = found || (got.number == want.number && got.count == want.count &&
                              got.first == want.first && got.lastAnswer == want.lastAnswer);
        }
        if (!found)
            fuzz::Fail("refusals the writer counted do not read back as counted");
    }
    return 0;
}
