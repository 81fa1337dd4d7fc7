// The listing of kept responses ("quelmarin-pendientes") on a directory of
// files named by arbitrary bytes: a file it takes is one the writer could
// have named (its name is the writer's name for the sequence and request
// read from it), and every file named as the writer names them is taken, in
// the order of their sequences.
#include "driver/pending_responses.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "file/unique_files.h"
#include "fuzz_support.h"
#include "workdir/workdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string work = fuzz::Scratch().File("pending");
    const std::string directory = work + "/" + kPendingResponsesDirectoryName;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::filesystem::create_directories(directory);

    FuzzedDataProvider input(data, size);
    std::set<std::string> names;
    std::set<std::string> wellFormed;
    while (input.remaining_bytes() > 0 && names.size() < 12) {
        std::string name;
        if (input.ConsumeBool()) {
            // As the writer names them.
            name = Quelmarin_PendingResponseFileName(
                input.ConsumeIntegralInRange<uint64_t>(0, 9999999999ULL),
                "r" + std::to_string(names.size()) + ".xml");
            wellFormed.insert(name);
        } else {
            name = input.ConsumeRandomLengthString(40);
            for (char& c : name) {
                if (c == '/' || c == '\0')
                    c = '_';
            }
            if (name.empty() || name == "." || name == "..")
                continue;
            if (input.ConsumeBool())
                name = input.ConsumeBytesAsString(10) + "-" + name;
        }
        if (!names.insert(name).second)
            continue;
        FILE* out = fopen((directory + "/" + name).c_str(), "wb");
        if (out != nullptr)
            fclose(out);
    }

    std::set<std::string> listed;
    uint64_t last = 0;
    for (const PendingResponse& response : Quelmarin_ListPendingResponses(work)) {
        if (response.FileName !=
            Quelmarin_PendingResponseFileName(response.Sequence, response.Name))
            fuzz::Fail("the listing takes a file the writer could not have named");
        if (!FILE_IsPlainName(response.Name) || response.Name.size() < 4 ||
            response.Name.compare(response.Name.size() - 4, 4, ".xml") != 0) {
            // Request files end in ".xml" in any case.
            std::string tail = response.Name.substr(response.Name.size() - 4);
            for (char& c : tail)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (tail != ".xml")
                fuzz::Fail("the listing takes a file that is no request's response");
        }
        if (response.Sequence < last)
            fuzz::Fail("the listing is out of the sequence's order");
        last = response.Sequence;
        listed.insert(response.FileName);
    }
    for (const std::string& name : wellFormed) {
        if (listed.count(name) == 0)
            fuzz::Fail("a response kept as the writer names it is not listed");
    }
    return 0;
}
