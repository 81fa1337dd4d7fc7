// What the journal fuzzers share: a journal the writer's records make, with
// damage among them (records cut short, bits flipped, zeros, foreign bytes),
// and the entries a reader must find in it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "recovery/request_journal.h"

namespace fuzz {

// Damage that cannot hold a record header of its own.
inline std::string JournalDamage(FuzzedDataProvider& input) {
    std::string bytes = input.ConsumeRandomLengthString(48);
    for (char& c : bytes) {
        if (c == 'Q')
            c = 'q';
    }
    return bytes;
}

struct DamagedJournal {
    std::string bytes;
    // The entries whose claim record is whole, with every whole step.
    std::vector<JournalEntry> expected;
};

// Claims name "r<n>.xml", backed up under `backup` (which may be empty).
inline DamagedJournal MakeDamagedJournal(FuzzedDataProvider& input, const std::string& backup) {
    struct Piece {
        JournalStep step = JournalStep::Claimed;
        size_t entry = 0;  // which claim it belongs to
        std::vector<std::string> parts;
        bool whole = true;  // false: damaged, or damage alone
        std::string bytes;
        std::string full;  // the record as written, before any damage
    };
    std::vector<Piece> pieces;
    size_t claims = 0;
    while (input.remaining_bytes() > 0 && pieces.size() < 40) {
        const int what = input.ConsumeIntegralInRange(0, 8);
        Piece piece;
        if (what == 0) {
            piece.whole = false;
            piece.bytes = JournalDamage(input);
            pieces.push_back(piece);
            continue;
        }
        if (what == 1 || claims == 0) {
            piece.step = JournalStep::Claimed;
            piece.entry = claims++;
            const std::string name = "r" + std::to_string(piece.entry) + ".xml";
            piece.parts = {name, backup + "/" + name, input.ConsumeRandomLengthString(64),
                           input.ConsumeRandomLengthString(16),
                           std::to_string(input.ConsumeIntegral<uint32_t>())};
        } else {
            piece.entry = input.ConsumeIntegralInRange<size_t>(0, claims - 1);
            static const JournalStep kSteps[] = {JournalStep::Sent,     JournalStep::OwnNumber,
                                                 JournalStep::Held,     JournalStep::Queued,
                                                 JournalStep::Answered, JournalStep::Delivered};
            piece.step = kSteps[std::min(what - 2, 5)];
            if (piece.step == JournalStep::OwnNumber) {
                const std::string number = "G2024" + std::to_string(1000000 + piece.entry);
                piece.parts = {number,
                               "|G52=" + std::to_string(piece.entry) + "|G52=" + number + "|",
                               input.ConsumeRandomLengthString(24)};
            } else if (piece.step == JournalStep::Held) {
                piece.parts = {input.ConsumeRandomLengthString(24)};
            }
        }
        std::vector<std::string_view> views(piece.parts.begin(), piece.parts.end());
        piece.bytes =
            Quelmarin_JournalRecord(piece.step, "id" + std::to_string(piece.entry), views);
        piece.full = piece.bytes;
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
    DamagedJournal journal;
    std::vector<size_t> offsets;
    for (const Piece& piece : pieces) {
        offsets.push_back(journal.bytes.size());
        journal.bytes += piece.bytes;
    }
    std::vector<long> entryAt(claims, -1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        // A record cut short that the bytes after it happen to complete is
        // whole all the same.
        if (piece.full.empty() ||
            journal.bytes.compare(offsets[i], piece.full.size(), piece.full) != 0) {
            continue;
        }
        if (piece.step == JournalStep::Claimed) {
            JournalEntry entry;
            entry.id = "id" + std::to_string(piece.entry);
            entry.name = piece.parts[0];
            entry.backupPath = piece.parts[1];
            entry.content = piece.parts[2];
            entry.hasContent = true;
            entry.before.identity = piece.parts[3];
            entry.before.pendingFloor = std::stoull(piece.parts[4]);
            entryAt[piece.entry] = static_cast<long>(journal.expected.size());
            journal.expected.push_back(entry);
            continue;
        }
        if (entryAt[piece.entry] < 0)
            continue;  // its claim is damaged: a step of nothing
        JournalEntry& entry = journal.expected[static_cast<size_t>(entryAt[piece.entry])];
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
            case JournalStep::Queued:
                entry.queued = true;
                break;
            case JournalStep::Answered:
                entry.answered = true;
                break;
            default:
                entry.delivered = true;
                break;
        }
    }
    return journal;
}

}  // namespace fuzz
