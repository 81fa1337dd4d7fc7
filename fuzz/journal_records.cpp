// The request journal's reader ("quelmarin.enproceso") on arbitrary bytes,
// and on journals the writer's records make among damaged bytes.
//  - Whatever it reads is what the writer could have written: each entry,
//    written again as the writer writes its steps, reads back the same; an
//    entry of the earliest kind (a name and a backup path) names a request
//    file.
//  - No readable entry is dropped: records the writer wrote, with damage
//    before, between or after them (a record cut short, a flipped bit,
//    zeros, foreign bytes), are all read, each entry with every step whose
//    record is whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "file/unique_files.h"
#include "fuzz_support.h"
#include "journal_support.h"
#include "recovery/request_journal.h"

namespace {

// The entry's records, as the writer appends them.
std::string RecordsOf(const JournalEntry& entry) {
    const std::string floor = std::to_string(entry.before.pendingFloor);
    std::vector<std::string_view> claim = {entry.name, entry.backupPath, entry.content,
                                           entry.before.identity, floor};
    if (entry.earlier)
        claim.push_back(entry.hasContent ? "1" : "2");  // rewritten from an earlier version
    std::string bytes = Quelmarin_JournalRecord(JournalStep::Claimed, entry.id, claim);
    if (entry.sent)
        bytes += Quelmarin_JournalRecord(JournalStep::Sent, entry.id, {});
    if (!entry.ownNumber.empty()) {
        bytes += Quelmarin_JournalRecord(JournalStep::OwnNumber, entry.id,
                                         {entry.ownNumber, entry.queueRecord, entry.response});
    }
    if (entry.held)
        bytes += Quelmarin_JournalRecord(JournalStep::Held, entry.id, {entry.response});
    if (entry.queued)
        bytes += Quelmarin_JournalRecord(JournalStep::Queued, entry.id, {});
    if (entry.answered)
        bytes += Quelmarin_JournalRecord(JournalStep::Answered, entry.id, {});
    if (entry.delivered)
        bytes += Quelmarin_JournalRecord(JournalStep::Delivered, entry.id, {});
    return bytes;
}

bool Same(const JournalEntry& a, const JournalEntry& b) {
    return a.id == b.id && a.name == b.name && a.backupPath == b.backupPath &&
           a.content == b.content && a.hasContent == b.hasContent &&
           a.before.identity == b.before.identity &&
           a.before.pendingFloor == b.before.pendingFloor && a.sent == b.sent &&
           a.delivered == b.delivered && a.ownNumber == b.ownNumber &&
           a.queueRecord == b.queueRecord && a.response == b.response && a.held == b.held &&
           a.queued == b.queued && a.answered == b.answered && a.earlier == b.earlier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const JournalEntry& entry : Quelmarin_ParseJournal(bytes)) {
        if (entry.earlier && entry.id.empty()) {
            if (!FILE_IsPlainName(entry.name) || entry.name.size() < 4 ||
                entry.name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
                fuzz::Fail(
                    "the journal's reader takes damaged bytes for an earlier version's "
                    "request");
            }
            continue;
        }
        const std::vector<JournalEntry> again = Quelmarin_ParseJournal(RecordsOf(entry));
        if (again.size() != 1 || !Same(again[0], entry))
            fuzz::Fail(
                "an entry read, written again as the writer writes it, reads back as "
                "another");
    }

    // Entries written by the writer, damage among their records; damage at
    // the very start included (a journal that holds whole records is no
    // journal of the earliest kind).
    FuzzedDataProvider input(data, size);
    const fuzz::DamagedJournal journal = fuzz::MakeDamagedJournal(input, "/backup");
    const std::vector<JournalEntry> read = Quelmarin_ParseJournal(journal.bytes);
    for (const JournalEntry& want : journal.expected) {
        bool found = false;
        for (const JournalEntry& got : read)
            found = found || Same(got, want);
        if (!found)
            fuzz::Fail("an entry whose records are whole is not read as written", want.id);
    }
    return 0;
}
