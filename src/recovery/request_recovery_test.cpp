#include "recovery/request_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "file/file.h"
#include "file/unique_files.h"
#include "log/log_capture_test.h"
#include "recovery/interrupted.h"
#include "scratch_dir.h"
#include "workdir/queue.h"
#include "workdir/workdir.h"

namespace {

const std::string kRequest = "<MensajeADESFA><x>1</x></MensajeADESFA>\n";
const std::string kNumber = "G20260000007";
const std::string kRecord = "|G99=000020|G52=1|G52=G20260000007|";

// One unfinished request in a journal, and the directories around it.
class Recovery : public testing::Test {
  public:
    void SetUp() override {
        for (const char* sub : {"work", "in", "out", "backup"}) {
            std::filesystem::create_directory(dir / sub);
        }
        directories.working = dir / "work";
        directories.input = dir / "in";
        directories.output = dir / "out";
        directories.backup = dir / "backup";
        directories.deliver = [this](const std::string& name, std::string_view bytes) {
            if (!deliverable) {
                return -1;
            }
            WriteTextFile(directories.output + "/" + name, std::string(bytes));
            return 0;
        };
    }

    // Claims r.xml with the output as it is now.
    std::string Claimed() {
        JournalEntry e;
        e.id = "id-1";
        e.name = "r.xml";
        e.backupPath = directories.backup + "/r.xml";
        e.content = kRequest;
        e.before.identity = FILE_Identity(directories.output + "/r.xml");
        return Quelmarin_JournalRecord(JournalStep::Claimed, "id-1",
                                       {e.name, e.backupPath, e.content, e.before.identity, "1"});
    }
    static std::string Step(JournalStep step, std::vector<std::string_view> parts = {}) {
        return Quelmarin_JournalRecord(step, "id-1", parts);
    }
    RecoveryOutcome Recover() {
        RequestJournal journal;
        RecoveryOutcome outcome = Quelmarin_RecoverRequests(directories, journal);
        journal.Checkpoint();
        return outcome;
    }
    std::string Listed() { return ReadTextFile(directories.working + "/" + kInterruptedListName); }
    std::string Queue() { return ReadTextFile(directories.working + "/" + kQueueFileName); }
    std::string Journal() { return ReadTextFile(directories.working + "/" + kJournalFileName); }

    ScratchDir dir;
    RecoveryDirectories directories;
    bool deliverable = true;
};

// Each unfinished request is rolled forward from its last step, and a second
// start (one cut short in the middle) does no more than the first.
TEST_F(Recovery, EachRequestRollsForwardFromItsLastStep) {
    const std::string newResponse = "<respuesta nueva/>";
    struct Case {
        const char* what;
        std::function<std::string(Recovery&)> journal;  // also prepares the directories
        std::string input;   // r.xml in the input directory afterwards ("" none)
        std::string output;  // ... in the output directory
        bool listed;         // as interrupted, by its id
        bool queued;         // the own number's record
    };
    const Case cases[] = {
        {"claimed, never sent: back to the input", [](Recovery& t) { return t.Claimed(); },
         kRequest, "", false, false},
        {"claimed, its file still there (the deletion undone by a power cut)",
         [](Recovery& t) {
             WriteTextFile(t.directories.input + "/r.xml", kRequest);
             return t.Claimed();
         },
         kRequest, "", false, false},
        {"claimed, its name taken by another prescription: listed",
         [](Recovery& t) {
             WriteTextFile(t.directories.input + "/r.xml", "another");
             return t.Claimed();
         },
         "another", "", true, false},
        {"sent, no answer: listed",
         [](Recovery& t) { return t.Claimed() + Step(JournalStep::Sent); }, "", "", true, false},
        {"sent on record, its file back (the input's sync never came, nor the send)",
         [](Recovery& t) {
             WriteTextFile(t.directories.input + "/r.xml", kRequest);
             return t.Claimed() + Step(JournalStep::Sent);
         },
         kRequest, "", false, false},
        {"sent, an older response of the name in the output: listed",
         [](Recovery& t) {
             WriteTextFile(t.directories.output + "/r.xml", "older");
             return t.Claimed() + Step(JournalStep::Sent);
         },
         "", "older", true, false},
        {"sent, its response in the output: answered",
         [&](Recovery& t) {
             WriteTextFile(t.directories.output + "/r.xml", "older");
             std::string journal = t.Claimed() + Step(JournalStep::Sent);
             std::filesystem::remove(t.directories.output + "/r.xml");
             WriteTextFile(t.directories.output + "/r.xml", newResponse);
             return journal;
         },
         "", newResponse, false, false},
        {"own number given, cut before the response and the queue: both made",
         [](Recovery& t) {
             return t.Claimed() + Step(JournalStep::Sent) +
                    Step(JournalStep::OwnNumber, {kNumber, kRecord, "<automatica/>"});
         },
         "", "<automatica/>", false, true},
        {"own number given, response written, cut before the queue: queued",
         [](Recovery& t) {
             std::string journal = t.Claimed() + Step(JournalStep::Sent) +
                                   Step(JournalStep::OwnNumber, {kNumber, kRecord, "<auto/>"});
             WriteTextFile(t.directories.output + "/r.xml", "<auto/>");
             return journal;
         },
         "", "<auto/>", false, true},
        {"delivered: nothing to do",
         [](Recovery& t) {
             return t.Claimed() + Step(JournalStep::Sent) + Step(JournalStep::Delivered);
         },
         "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* sub : {"work", "in", "out", "backup"}) {
            std::filesystem::remove_all(dir / sub);
        }
        SetUp();
        WriteTextFile(directories.working + "/" + kJournalFileName, c.journal(*this));
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            Recover();
            EXPECT_EQ(ReadTextFile(directories.input + "/r.xml"), c.input);
            EXPECT_EQ(ReadTextFile(directories.output + "/r.xml"), c.output);
            const std::string listed = Listed();
            EXPECT_EQ(listed, c.listed ? "r.xml\t" + directories.backup + "/r.xml\tid-1\n" : "");
            EXPECT_EQ(Queue(), c.queued ? kRecord + std::string(kLineEnd) : "");
            EXPECT_EQ(Journal(), "");
        }
        if (c.listed) {
            // The content is kept whole for the resubmission.
            EXPECT_EQ(ReadTextFile(directories.backup + "/r.xml"), kRequest);
        }
    }
}

// A held response that still cannot go stays in the journal, and is
// delivered by a later start.
TEST_F(Recovery, AHeldResponseStaysUntilItCanBeDelivered) {
    WriteTextFile(directories.working + "/" + kJournalFileName,
                  Claimed() + Step(JournalStep::Sent) + Step(JournalStep::Held, {"<held/>"}));
    deliverable = false;
    RecoveryOutcome outcome = Recover();
    ASSERT_EQ(outcome.held.size(), 1u);
    EXPECT_EQ(outcome.held[0].response, "<held/>");
    EXPECT_EQ(Quelmarin_ReadUnfinished(directories.working).size(), 1u);
    EXPECT_EQ(Listed(), "");

    deliverable = true;
    outcome = Recover();
    EXPECT_TRUE(outcome.held.empty());
    EXPECT_EQ(outcome.delivered, 1);
    EXPECT_EQ(ReadTextFile(directories.output + "/r.xml"), "<held/>");
    EXPECT_EQ(Journal(), "");
}

// A start that cannot settle everything (here the list of interrupted
// requests cannot be written) records what it did settle as it goes: after
// the run that follows it (the application takes its responses, the loop
// takes the request given back, the queue is forwarded) the next start
// settles only what was left, and nothing a second time.
TEST_F(Recovery, AStartThatCannotFinishSettlesNothingTwice) {
    auto claim = [this](const std::string& id, const std::string& name) {
        return Quelmarin_JournalRecord(JournalStep::Claimed, id,
                                       {name, directories.backup + "/" + name, kRequest, "", "1"});
    };
    auto step = [](JournalStep s, const std::string& id, std::vector<std::string_view> parts = {}) {
        return Quelmarin_JournalRecord(s, id, parts);
    };
    WriteTextFile(directories.working + "/" + kJournalFileName,
                  claim("a", "a.xml") +                                     // never sent
                      claim("b", "b.xml") + step(JournalStep::Sent, "b") +  // own number
                      step(JournalStep::OwnNumber, "b", {kNumber, kRecord, "<auto/>"}) +
                      claim("c", "c.xml") + step(JournalStep::Sent, "c") +  // no answer
                      claim("d", "d.xml") + step(JournalStep::Sent, "d"));  // answered
    WriteTextFile(directories.output + "/d.xml", "<gateway/>");
    const std::string list = directories.working + "/" + kInterruptedListName;
    std::filesystem::create_directory(list);  // cannot be written

    RecoveryOutcome first = Recover();
    EXPECT_TRUE(first.unfinished);
    EXPECT_EQ(first.unsettled, 1);
    EXPECT_EQ(ReadTextFile(directories.input + "/a.xml"), kRequest);
    EXPECT_EQ(ReadTextFile(directories.output + "/b.xml"), "<auto/>");
    EXPECT_EQ(Queue(), kRecord + std::string(kLineEnd));

    // The run after it: the responses taken, the request given back taken
    // and sent, the queue forwarded; room for the list comes back.
    std::filesystem::remove(directories.output + "/b.xml");
    std::filesystem::remove(directories.output + "/d.xml");
    std::filesystem::remove(directories.input + "/a.xml");
    std::filesystem::remove(directories.working + "/" + kQueueFileName);
    std::filesystem::remove(list);

    RecoveryOutcome second = Recover();
    EXPECT_FALSE(second.unfinished);
    EXPECT_EQ(second.returned + second.delivered + second.answered, 0);
    EXPECT_FALSE(std::filesystem::exists(directories.input + "/a.xml")) << "sent again";
    EXPECT_FALSE(std::filesystem::exists(directories.output + "/b.xml")) << "delivered twice";
    EXPECT_EQ(Queue(), "") << "own number forwarded twice";
    EXPECT_EQ(Listed(), "c.xml\t" + directories.backup + "/c.xml\tc\n")
        << "only the request without an answer is listed";
    EXPECT_EQ(Journal(), "");
}

// A damaged record (a bit flipped, a record zeroed) costs that record alone:
// every request after it is still rolled forward, the damage is logged at
// ERROR with its place, and the journal is kept whole for a person before it
// is emptied.
TEST_F(Recovery, ADamagedRecordIsPassedOverReportedAndKept) {
    auto claim = [this](const std::string& id, const std::string& name) {
        return Quelmarin_JournalRecord(JournalStep::Claimed, id,
                                       {name, directories.backup + "/" + name, kRequest, "", "1"});
    };
    auto step = [](JournalStep s, const std::string& id, std::vector<std::string_view> parts = {}) {
        return Quelmarin_JournalRecord(s, id, parts);
    };
    const std::string first = claim("a", "a.xml") + step(JournalStep::Sent, "a");
    const std::string damagedClaim = claim("b", "b.xml");
    const std::string rest =
        step(JournalStep::Sent, "b") + claim("c", "c.xml") + step(JournalStep::Sent, "c") +
        step(JournalStep::OwnNumber, "c", {kNumber, kRecord, "<auto/>"}) + claim("d", "d.xml") +
        step(JournalStep::Sent, "d") + step(JournalStep::Held, "d", {"<held/>"}) +
        claim("e", "e.xml");  // never sent
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"a bit flipped in a middle claim",
         [&](std::string& bytes) { bytes[first.size() + damagedClaim.size() / 2] ^= 0x04; }},
        {"a middle record zeroed",
         [&](std::string& bytes) {
             std::fill_n(bytes.begin() + static_cast<long>(first.size()), damagedClaim.size(),
                         '\0');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* sub : {"work", "in", "out", "backup"}) {
            std::filesystem::remove_all(dir / sub);
        }
        SetUp();
        std::string bytes = first + damagedClaim + rest;
        c.damage(bytes);
        WriteTextFile(directories.working + "/" + kJournalFileName, bytes);
        LogCapture log;
        const RecoveryOutcome outcome = Recover();
        EXPECT_EQ(ReadTextFile(directories.output + "/c.xml"), "<auto/>");
        EXPECT_EQ(Queue(), kRecord + std::string(kLineEnd));
        EXPECT_EQ(ReadTextFile(directories.output + "/d.xml"), "<held/>");
        EXPECT_EQ(ReadTextFile(directories.input + "/e.xml"), kRequest);
        EXPECT_EQ(outcome.interrupted, 1);  // a, sent without an answer
        const std::vector<std::string> lines = log.Take();
        const std::string place =
            "[quelmarin.enproceso] da\xf1"
            "ado en el byte " +
            std::to_string(first.size()) + " (" + std::to_string(damagedClaim.size()) + " bytes)";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("ERROR\t", 0) == 0 && line.find(place) != std::string::npos;
        })) << testing::PrintToString(lines);
        ASSERT_EQ(Quelmarin_DamagedJournals(directories.working),
                  std::vector<std::string>{kDamagedJournalName});
        EXPECT_EQ(ReadTextFile(directories.working + "/" + kDamagedJournalName), bytes);
        EXPECT_EQ(Journal(), "");
    }
}

// A stop while a request was put back into the input directory leaves its
// staged copy: the next start removes it and puts the request back again
// from the journal (or it is back already), and leaves for a person a
// staged file whose request the client holds nowhere.
TEST_F(Recovery, AStagedReentryLeftByAStopIsRemovedAtTheNextStart) {
    WriteTextFile(directories.working + "/" + kJournalFileName, Claimed());  // never sent
    WriteTextFile(directories.input + "/r.xml.reenvio", kRequest);
    WriteTextFile(directories.input + "/s.xml.reenvio", kRequest);  // already back as s.xml
    WriteTextFile(directories.input + "/s.xml", kRequest);
    WriteTextFile(directories.input + "/u.xml.reenvio.2", "held nowhere else");
    WriteTextFile(directories.input + "/v.xml.reenvio.x", "not a staged copy");
    Recover();
    std::vector<std::string> input;
    for (const auto& entry : std::filesystem::directory_iterator(directories.input)) {
        input.push_back(entry.path().filename().string());
    }
    std::sort(input.begin(), input.end());
    EXPECT_EQ(input,
              (std::vector<std::string>{"r.xml", "s.xml", "u.xml.reenvio.2", "v.xml.reenvio.x"}));
    EXPECT_EQ(ReadTextFile(directories.input + "/r.xml"), kRequest);
    EXPECT_EQ(Quelmarin_StagedReentries(directories.input),
              std::vector<std::string>{"u.xml.reenvio.2"});
    EXPECT_EQ(Journal(), "");
}

// What an earlier version left is reported as before, by name and copy; a
// start that cannot list it leaves it in the current form, still an earlier
// version's request (perhaps sent, no mark of the output), listed once later.
TEST_F(Recovery, AnEarlierRecordIsListedByNameAndCopy) {
    WriteTextFile(directories.working + "/" + kJournalFileName, "r.xml\n/backup/r.xml.3\n");
    WriteTextFile(directories.output + "/r.xml", "an older response");
    const std::string list = directories.working + "/" + kInterruptedListName;
    std::filesystem::create_directory(list);  // cannot be written
    EXPECT_TRUE(Recover().unfinished);
    const std::vector<JournalEntry> left = Quelmarin_ReadUnfinished(directories.working);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].earlier);
    EXPECT_TRUE(left[0].sent);
    EXPECT_FALSE(left[0].hasContent);
    std::filesystem::remove(list);
    Recover();
    Recover();
    const std::vector<InterruptedRequest> listed = Quelmarin_ReadInterrupted(directories.working);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "r.xml");
    EXPECT_EQ(listed[0].BackupPath, "/backup/r.xml.3");
    EXPECT_EQ(Journal(), "");
}

}  // namespace
