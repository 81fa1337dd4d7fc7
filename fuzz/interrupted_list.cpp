// The reader of the interrupted list ("quelmarin.interrumpidas") on arbitrary
// bytes: an entry it takes is one the writer could have written (its line,
// as the writer writes it, is in the file), and entries read back rewritten
// by the writer read back the same; and entries the writer appends read back
// whole, whatever damaged bytes (a line a power cut left torn, zeros, foreign
// text) lie before them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "file/whole_file.h"
#include "fuzz_support.h"
#include "recovery/interrupted.h"
#include "workdir/workdir.h"

namespace {

std::string LineOf(const InterruptedRequest& entry) {
    return entry.Name + "\t" + entry.BackupPath + (entry.Id.empty() ? "" : "\t" + entry.Id);
}

bool Same(const InterruptedRequest& a, const InterruptedRequest& b) {
    return a.Name == b.Name && a.BackupPath == b.BackupPath && a.Id == b.Id;
}

// A name, path or id as the client makes them: no tab, line end or zero.
std::string Clean(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
            c = '_';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string work = fuzz::Scratch().File("interrupted");
    static const std::string again = fuzz::Scratch().File("interrupted-again");
    static const bool made = std::filesystem::create_directories(work) ||
                             std::filesystem::create_directories(again) || true;
    (void)made;
    std::filesystem::create_directories(again);
    const std::string path = work + "/" + kInterruptedListName;
    const std::string againPath = again + "/" + kInterruptedListName;

    fuzz::WriteBytes(path, data, size);
    std::vector<std::string> lines;
    FILE_ReadLines(path, lines);
    const std::set<std::string> present(lines.begin(), lines.end());
    const std::vector<InterruptedRequest> read = Quelmarin_ReadInterrupted(work);
    std::remove(againPath.c_str());
    for (const InterruptedRequest& entry : read) {
        if (entry.Name.empty() || present.count(LineOf(entry)) == 0 ||
            (entry.Name + entry.BackupPath + entry.Id).find_first_of(std::string("\t\r\n\0", 4)) !=
                std::string::npos) {
            fuzz::Fail(
                "the interrupted list's reader takes a line the writer could not have "
                "written");
        }
        if (Quelmarin_AppendInterrupted(again, entry) != 0)
            fuzz::Fail("an entry read cannot be written again");
    }
    const std::vector<InterruptedRequest> reread = Quelmarin_ReadInterrupted(again);
    size_t at = 0;
    for (const InterruptedRequest& entry : read) {
        // An entry listed twice (the same id, or for entries without one the
        // same name and backup copy) is written once.
        bool repeated = false;
        for (size_t i = 0; &read[i] != &entry; ++i) {
            const bool byId = !entry.Id.empty() || !read[i].Id.empty();
            repeated = repeated || (byId ? read[i].Id == entry.Id
                                         : read[i].Name == entry.Name &&
                                               read[i].BackupPath == entry.BackupPath);
        }
        if (repeated)
            continue;
        if (at >= reread.size() || !Same(reread[at], entry))
            fuzz::Fail("an entry read and written again reads back as another");
        ++at;
    }

    // Entries appended by the writer after damaged bytes.
    FuzzedDataProvider input(data, size);
    std::remove(path.c_str());
    std::vector<InterruptedRequest> written;
    while (input.remaining_bytes() > 0 && written.size() < 8) {
        if (input.ConsumeBool()) {
            const std::string damage = input.ConsumeRandomLengthString(48);
            FILE* out = fopen(path.c_str(), "ab");
            fwrite(damage.data(), 1, damage.size(), out);
            fclose(out);
            continue;
        }
        InterruptedRequest entry;
        entry.Name = Clean(input.ConsumeRandomLengthString(16)) + ".xml";
        entry.BackupPath = "/backup/" + entry.Name;
        entry.Id =
            "id" + std::to_string(written.size()) + "-" + Clean(input.ConsumeRandomLengthString(8));
        if (Quelmarin_AppendInterrupted(work, entry) != 0)
            fuzz::Fail("an entry cannot be appended");
        written.push_back(entry);
    }
    const std::vector<InterruptedRequest> listed = Quelmarin_ReadInterrupted(work);
    for (const InterruptedRequest& want : written) {
        bool found = false;
        for (const InterruptedRequest& got : listed)
            found = found || Same(got, want);
        if (!found)
            fuzz::Fail("an entry the writer appended is not read back whole",
                       want.Name + "\t" + want.BackupPath + "\t" + want.Id);
    }
    return 0;
}
