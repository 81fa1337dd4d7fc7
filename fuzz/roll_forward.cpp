// The start-up's roll-forward on a working directory of fuzzed files: a
// journal of the writer's records with damage among them (or arbitrary
// bytes), an interrupted list, a queue, and request and response files of
// the same names already in the input and output directories.
//  - Every entry the journal holds whole and unfinished is settled: its
//    response is in the output, or it is back in the input, or it is listed
//    as interrupted; none is listed twice.
//  - A second roll-forward changes nothing: a start never settles anything
//    twice.
//  - Nothing is written outside the four directories.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "file/unique_files.h"
#include "file/whole_file.h"
#include "fuzz_support.h"
#include "journal_support.h"
#include "recovery/interrupted.h"
#include "recovery/request_journal.h"
#include "recovery/request_recovery.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

namespace fs = std::filesystem;

// Every file under `root`: path -> content ("/" ends a directory's path).
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::end(it); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else {
            std::string bytes;
            FILE_ReadWhole(it->path().string(), bytes, kNoSizeLimit);
            tree[relative] = bytes;
        }
    }
    return tree;
}

void Put(const std::string& path, const std::string& bytes) {
    fuzz::WriteBytes(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fuzz::Scratch().File("roll-forward");
    const std::string work = root + "/work", in = root + "/in", out = root + "/out",
                      backup = root + "/backup";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    for (const std::string& directory : {work, in, out, backup})
        fs::create_directories(directory);

    FuzzedDataProvider input(data, size);
    const bool raw = input.ConsumeIntegralInRange(0, 7) == 0;
    fuzz::DamagedJournal journal;
    if (raw) {
        journal.bytes = input.ConsumeRandomLengthString(4096);
    } else {
        journal = fuzz::MakeDamagedJournal(input, backup);
    }
    Put(work + "/" + kJournalFileName, journal.bytes);
    // What else the directories may hold: a request's file back in the input
    // (its deletion lost), a response already out, a backup copy, an
    // interrupted list and a queue.
    for (size_t i = 0; i < journal.expected.size() && input.remaining_bytes() > 0; ++i) {
        const JournalEntry& entry = journal.expected[i];
        switch (input.ConsumeIntegralInRange(0, 4)) {
            case 1:
                Put(in + "/" + entry.name, input.ConsumeBool() ? entry.content : "other");
                break;
            case 2:
                Put(out + "/" + entry.name, "<MensajeADESFA/>");
                break;
            case 3:
                Put(entry.backupPath, input.ConsumeBool() ? entry.content : "");
                break;
            default:
                break;
        }
    }
    if (input.ConsumeBool())
        Put(work + "/" + kInterruptedListName, input.ConsumeRandomLengthString(128));
    if (input.ConsumeBool())
        Put(work + "/" + kQueueFileName, input.ConsumeRandomLengthString(128));

    RecoveryDirectories directories;
    directories.working = work;
    directories.backup = backup;
    directories.input = in;
    directories.output = out;
    directories.deliver = [&out](const std::string& name, std::string_view bytes) {
        if (!FILE_IsPlainName(name))
            fuzz::Fail("the roll-forward delivers a response under a name that is no file's");
        Put(out + "/" + name, std::string(bytes));
        return 0;
    };
    const std::vector<JournalEntry> before =
        Quelmarin_ParseJournal(journal.bytes);  // what the reader takes
    {
        RequestJournal opened;
        Quelmarin_RecoverRequests(directories, opened);
        opened.Checkpoint();
    }

    for (const auto& [path, content] : Tree(root)) {
        const std::string top = path.substr(0, path.find('/') + 1);
        if (top != "work/" && top != "in/" && top != "out/" && top != "backup/")
            fuzz::Fail("the roll-forward wrote outside its directories");
    }
    const std::vector<InterruptedRequest> listed = Quelmarin_ReadInterrupted(work);
    std::set<std::string> ids;
    for (const InterruptedRequest& entry : listed) {
        if (!entry.Id.empty() && !ids.insert(entry.Id).second)
            fuzz::Fail("a request is listed as interrupted twice");
    }
    // What the reader takes, and every entry whose records are whole.
    std::vector<JournalEntry> unfinished = before;
    unfinished.insert(unfinished.end(), journal.expected.begin(), journal.expected.end());
    for (const JournalEntry& entry : unfinished) {
        if (entry.earlier || !FILE_IsPlainName(entry.name))
            continue;
        // An own number's record not yet queued reaches the queue (or is set
        // aside there, when it can never be sent), whatever became of the
        // response. (Once queued, it may have been forwarded since.)
        if (!entry.ownNumber.empty() && QUEUE_IsAuthorizationNumber(entry.ownNumber) &&
            !entry.queued && !entry.delivered) {
            std::vector<std::string> lines;
            QUEUE_ReadLines(work, lines);
            QUEUE_ReadSetAside(work, lines);
            bool queued = false;
            for (const std::string& line : lines)
                queued = queued || QUEUE_RecordNumber(line) == entry.ownNumber;
            if (!queued)
                fuzz::Fail("an own number the journal holds never reaches the queue",
                           entry.id + " " + entry.ownNumber);
        }
        // Delivered, or its response gone out (the pharmacy may have taken
        // it since): settled already.
        if (entry.delivered || entry.answered)
            continue;
        bool settled =
            FILE_PathTaken(out + "/" + entry.name) || FILE_PathTaken(in + "/" + entry.name);
        for (const InterruptedRequest& kept : listed)
            settled = settled || kept.Id == entry.id;
        if (!settled)
            fuzz::Fail("an unfinished entry the journal holds is not settled",
                       entry.id + " " + entry.name + (entry.sent ? " sent" : "") +
                           (entry.earlier ? " earlier" : "") +
                           (entry.ownNumber.empty() ? "" : " own number") +
                           (entry.held ? " held" : "") + (entry.answered ? " answered" : "") +
                           (entry.queued ? " queued" : ""));
    }

    // A second start: nothing more to do.
    const std::map<std::string, std::string> first = Tree(root);
    {
        RequestJournal opened;
        Quelmarin_RecoverRequests(directories, opened);
        opened.Checkpoint();
    }
    if (Tree(root) != first)
        fuzz::Fail("a second roll-forward changes what the first left");
    return 0;
}
