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

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file/unique_files.h"
#include "fuzz_support.h"
#include "recovery/request_journal.h"

namespace {

// The entry's records, as the writer appends them.
std::string RecordsOf(const JournalEntry& entry) {
    const std::string floor = std::to_string(entry.before.pendingFloor);
    std::string bytes = Quelmarin_JournalRecord(
        JournalStep::Claimed, entry.id,
        {entry.name, entry.backupPath, entry.content, entry.before.identity, floor});
    if (entry.sent)
        bytes += Quelmarin_JournalRecord(JournalStep::Sent, entry.id, {});
    if (!entry.ownNumber.empty()) {
        bytes += Quelmarin_JournalRecord(JournalStep::OwnNumber, entry.id,
                                         {entry.ownNumber, entry.queueRecord, entry.response});
    }
    if (entry.held)
        bytes += Quelmarin_JournalRecord(JournalStep::Held, entry.id, {entry.response});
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
           a.earlier == b.earlier;
}

// Damage that cannot hold a record header of its own.
std::string Damage(FuzzedDataProvider& input) {
    std::string bytes = input.ConsumeRandomLengthString(48);
    for (char& c : bytes) {
        if (c == 'Q')
            c = 'q';
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const JournalEntry& entry : Quelmarin_ParseJournal(bytes)) {
        if (entry.earlier) {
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

    // Entries written by the writer, damage among their records.
    FuzzedDataProvider input(data, size);
    struct Piece {
        JournalStep step = JournalStep::Claimed;
        size_t entry = 0;  // which claim it belongs to
        std::vector<std::string> parts;
        bool whole = true;  // false: damaged, or damage alone
        std::string bytes;
    };
    std::vector<Piece> pieces;
    size_t claims = 0;
    while (input.remaining_bytes() > 0 && pieces.size() < 40) {
        const int what = input.ConsumeIntegralInRange(0, 6);
        Piece piece;
        if (what == 0) {
            piece.whole = false;
            piece.bytes = Damage(input);
            pieces.push_back(piece);
            continue;
        }
        if (what == 1 || claims == 0) {
            piece.step = JournalStep::Claimed;
            piece.entry = claims++;
            const std::string name = "r" + std::to_string(piece.entry) + ".xml";
            piece.parts = {name, "/backup/" + name, input.ConsumeRandomLengthString(64),
                           input.ConsumeRandomLengthString(16),
                           std::to_string(input.ConsumeIntegral<uint32_t>())};
        } else {
            piece.entry = input.ConsumeIntegralInRange<size_t>(0, claims - 1);
            static const JournalStep kSteps[] = {JournalStep::Sent, JournalStep::OwnNumber,
                                                 JournalStep::Held, JournalStep::Delivered};
            piece.step = kSteps[what - 2 > 3 ? 3 : what - 2];
            if (piece.step == JournalStep::OwnNumber) {
                piece.parts = {"G2024" + std::to_string(1000000 + piece.entry),
                               input.ConsumeRandomLengthString(24),
                               input.ConsumeRandomLengthString(24)};
            } else if (piece.step == JournalStep::Held) {
                piece.parts = {input.ConsumeRandomLengthString(24)};
            }
        }
        std::vector<std::string_view> views(piece.parts.begin(), piece.parts.end());
        piece.bytes =
            Quelmarin_JournalRecord(piece.step, "id" + std::to_string(piece.entry), views);
        switch (input.ConsumeIntegralInRange(0, 9)) {
            case 1:  // cut short
                piece.bytes.resize(input.ConsumeIntegralInRange<size_t>(1, piece.bytes.size() - 1));
                piece.whole = false;
                break;
            case 2: {  // a bit flipped
                const size_t at = input.ConsumeIntegralInRange<size_t>(0, piece.bytes.size() - 1);
                piece.bytes[at] =
                    static_cast<char>(piece.bytes[at] ^ (1 << input.ConsumeIntegralInRange(0, 7)));
                if (piece.bytes[at] == 'Q')
                    piece.bytes[at] = 'q';
                piece.whole = false;
                break;
            }
            case 3: {  // zeros from a point on
                const size_t at = input.ConsumeIntegralInRange<size_t>(0, piece.bytes.size() - 1);
                std::fill(piece.bytes.begin() + static_cast<long>(at), piece.bytes.end(), '\0');
                piece.whole = false;
                break;
            }
            default:
                break;
        }
        pieces.push_back(piece);
    }
    std::string journal;
    std::vector<JournalEntry> expected;
    std::vector<long> entryAt(claims, -1);
    for (const Piece& piece : pieces) {
        journal += piece.bytes;
        if (!piece.whole)
            continue;
        if (piece.step == JournalStep::Claimed) {
            JournalEntry entry;
            entry.id = "id" + std::to_string(piece.entry);
            entry.name = piece.parts[0];
            entry.backupPath = piece.parts[1];
            entry.content = piece.parts[2];
            entry.hasContent = true;
            entry.before.identity = piece.parts[3];
            entry.before.pendingFloor = std::stoull(piece.parts[4]);
            entryAt[piece.entry] = static_cast<long>(expected.size());
            expected.push_back(entry);
            continue;
        }
        if (entryAt[piece.entry] < 0)
            continue;  // its claim is damaged: a step of nothing
        JournalEntry& entry = expected[static_cast<size_t>(entryAt[piece.entry])];
        switch (piece.step) {
            case JournalStep::Sent:
                entry.sent = true;
                break;
            case JournalStep::OwnNumber:
                entry.ownNumber = piece.parts[0];
                entry.queueRecord = piece.parts[1];
                entry.response = piece.parts[2];
                break;
            case JournalStep::Held:
                entry.held = true;
                entry.response = piece.parts[0];
                break;
            default:
                entry.delivered = true;
                break;
        }
    }
    // Damage at the very start included: a journal that holds whole records
    // is no journal of the earliest kind (a name and a backup path).
    const std::vector<JournalEntry> read = Quelmarin_ParseJournal(journal);
    for (const JournalEntry& want : expected) {
        bool found = false;
        for (const JournalEntry& got : read)
            found = found || Same(got, want);
        if (!found)
            fuzz::Fail("an entry whose records are whole is not read as written");
    }
    return 0;
}
