/*
 * Builds working and input directories on disk, file by file, and checks what the status reader,
 * its text and JSON reports, its exit code and its metrics make of them. The StatusOf fixture
 * writes files with chosen modification times and reads them against a fixed present, so ages are
 * repeatable. The Resubmit fixture adds a backup directory and runs the command that puts
 * interrupted requests back, capturing what it prints. Whether a client seems to be running
 * decides how the same journal is read: as the request in hand, or as one that was interrupted.
 * The tests produce that state with a real lock or a lease that keeps changing.
 */
#include "driver/status.h"

#include <gtest/gtest.h>

#include "driver/json.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/instance_lock.h"
#include "driver/lease.h"
#include "driver/process.h"
#include "driver/status_metrics_test_support.h"
#include "file/durable.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "recovery/interrupted.h"
#include "recovery/request_journal.h"
#include "scratch_dir.h"

namespace {

// Given to the reader as the present, so that an age such as "10 min ago" comes out the same on
// whatever day the tests run.
constexpr int64_t kNow = 1767225600;  // 2026/01/01 00:00:00 UTC

// Holds "quelmarin.lock" the way a running client does, with its PID in it.
// A directory held the way a running client holds it: by this process.
class HeldLock {
  public:
    // On POSIX a flock belongs to the open file description, not to the process. The probe opens
    // the lock file anew, so it is refused even though the holder is this same process. A failed
    // Take is reported here with its error code, but the test goes on.
    explicit HeldLock(const std::string& directory) {
        long holder = 0;
        int error = 0;
        EXPECT_EQ(lock_.Take(directory, &holder, &error), InstanceLock::Result::Taken) << error;
    }
    // The PID the report is expected to show, since the holder is the test process itself.
    std::string Pid() const { return std::to_string(FILE_ProcessId()); }

  private:
    InstanceLock lock_;
};

// The file clock may count from another epoch than the system clock, so the time is carried over
// as a distance from now: the same offset is added to the file clock's present.
void SetModified(const std::string& path, int64_t seconds) {
    namespace fs = std::filesystem;
    auto system = std::chrono::system_clock::from_time_t(static_cast<time_t>(seconds));
    fs::last_write_time(
        path, fs::file_time_type::clock::now() + (system - std::chrono::system_clock::now()));
}

// A working directory and an input directory in a known state.
class StatusOf : public ::testing::Test {
  public:  // the cases' set-up functions reach in
    // Also called directly by the table test between its cases. create_directory accepts a
    // directory that exists and leaves its contents, so this alone does not empty anything.
    void SetUp() override {
        std::filesystem::create_directory(work);
        std::filesystem::create_directory(in);
        settings.WorkingDirectory = work;
        settings.RootPathIn = in;
    }
    // Parent directories are created as needed, which is how a case gets a subdirectory such as
    // "quelmarin-pendientes". The time is set after the text, because writing would replace it. By
    // default a file is ten seconds old, well below the ages that the cases treat as a problem.
    void Put(const std::string& path, const std::string& text, int64_t modified = kNow - 10) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteTextFile(path, text);
        SetModified(path, modified);
    }
    // Reads afresh from disk with whatever settings the test has changed by then; nothing is kept
    // between calls.
    WorkDirStatus Read() { return Quelmarin_ReadStatus(settings, kNow); }

    // Declared before the paths, because members are initialized in order of declaration and both
    // paths are built from it.
    ScratchDir dir;
    std::string work = dir / "work";
    std::string in = dir / "in";
    Settings settings;
};

// Each case prepares one state and names pieces that both reports must contain. The pieces are
// searched for one by one, so their order in the table is not checked, and text that no piece
// mentions may change without a failure here.
TEST_F(StatusOf, WorkingDirectoryStates) {
    struct Case {
        const char* name;
        std::function<void(StatusOf&)> prepare;
        int exitCode;
        std::vector<std::string> text;  // lines or pieces the text report shows
        std::vector<std::string> json;  // pieces of the JSON object
    };
    // The first record has two G52 fields. The reports are expected to name it G20260000007, so
    // the earlier value, 000123, must not be taken for its number.
    const std::string queue =
        "|G01=15|G52=000123|G99=000020|G52=G20260000007|\n"
        "|G01=16|G99=000010|G52=G20260000008|\n"
        "|G01=17|G99=000020|G52=G20260000009|\n";
    // An exit code of 1 goes with a state a person must deal with, and 0 with one that needs
    // nobody. The limits are approached closely where they matter: a queue 7201 seconds old is one
    // second past the forwarding period of 7200, while the cases at 600 seconds stay within it.
    const Case cases[] = {
        {"empty",
         [](StatusOf&) {},
         0,
         {"Client: not running\n", "Queue: empty\n", "Numbering: none given yet\n",
          "Set aside: none\n", "Status: all well\n"},
         {"\"exit_code\":0,", "\"client\":{\"running\":false,\"pid\":null}",
          "\"queue\":{\"records\":0,", "\"interrupted\":null", "\"answered_not_deleted\":[]",
          "\"attention\":[]}"}},
        {"queue waiting, recently changed",
         [&](StatusOf& t) {
             // 600 seconds is the "10 min ago" of the text, and JSON gives the same moment as
             // calendar seconds.
             t.Put(t.work + "/" + kQueueFileName, queue, kNow - 600);
             t.Put(t.work + "/anio.txt", "2026\n");
             t.Put(t.work + "/nroaut.txt", "9\n");
             // Two kept answers, each shown by its F52 reference and F50 result. The second starts
             // with another field, so the values have to be found by name and not by position.
             t.Put(t.work + "/trxautorespvalid.txt",
                   "|F52=GW0000000001|F50=VS|\n|F04=1|F52=GW0000000002|F50=VP|\n");
         },
         0,
         {"Queue: 3 authorizations waiting to be forwarded, G20260000007 to G20260000009; last "
          "changed ",
          " (10 min ago)\n", "Forwarded: 2 answers kept, ", ": GW0000000001 VS; GW0000000002 VP\n",
          "Numbering: year 2026, last number 9\n"},
         {"\"queue\":{\"records\":3,\"oldest\":\"G20260000007\",\"newest\":\"G20260000009\","
          "\"modified\":" +
              std::to_string(kNow - 600) + ",\"older_than_forwarding_period\":false,",
          "\"numbering\":{\"year\":\"2026\",\"last\":\"9\"}",
          "\"last\":[{\"reference\":\"GW0000000001\",\"result\":\"VS\"},{\"reference\":"
          "\"GW0000000002\",\"result\":\"VP\"}]"}},
        {"a queued record refused three times",
         [&](StatusOf& t) {
             // Three refusals are enough for attention although the first was only an hour ago. Of
             // the three lines below only G20260000008 may be reported: G20260000009 has one
             // recent refusal, and G20260000001 is not in the queue, so its nine do not count.
             t.Put(t.work + "/" + kQueueFileName, queue, kNow - 600);
             t.Put(t.work + "/trxautoresprechazos.txt",
                   "G20260000008\t3\t" + std::to_string(kNow - 3600) + "\t|F50=ER|F51=NO|\n" +
                       // Refused once, an hour ago: not yet a person's matter.
                       "G20260000009\t1\t" + std::to_string(kNow - 3600) + "\t|F50=ER|\n" +
                       // No longer queued: accepted since, or set aside.
                       "G20260000001\t9\t" + std::to_string(kNow - 3600) + "\t|F50=ER|\n");
         },
         1,
         {"  - the gateway refused queued authorization G20260000008 3 times; last answer: "
          "|F50=ER|F51=NO|\n"},
         {"\"exit_code\":1,",
          "\"attention\":[\"the gateway refused queued authorization "
          "G20260000008 3 times; last answer: |F50=ER|F51=NO|\"]"}},
        {"a queued record first refused a day ago",
         [&](StatusOf& t) {
             // Here the age decides: a single refusal, but 86400 seconds old. The queue itself
             // changed 600 seconds ago and raises nothing, so the exit code of 1 comes from the
             // refusal alone. The text must also say "1 time", in the singular.
             t.Put(t.work + "/" + kQueueFileName, queue, kNow - 600);
             t.Put(t.work + "/trxautoresprechazos.txt",
                   "G20260000007\t1\t" + std::to_string(kNow - 86400) + "\t|F50=ER|\n");
         },
         1,
         {"refused queued authorization G20260000007 1 time; last answer: |F50=ER|\n"},
         {"\"exit_code\":1,"}},
        {"queue older than the forwarding period",
         [&](StatusOf& t) { t.Put(t.work + "/" + kQueueFileName, queue, kNow - 7201); },
         1,
         {"longer than the forwarding period (7200 s)\n",
          "  - the queue has not changed for longer than the forwarding period\n"},
         {"\"older_than_forwarding_period\":true", "\"exit_code\":1,"}},
        {"interrupted request",
         [](StatusOf& t) { t.Put(t.work + "/" + kJournalFileName, "r.xml\r\n./r.xml.2\r\n"); },
         1,
         {"Interrupted: r.xml got no answer; backup copy ./r.xml.2 (quelmarin "
          "--resubmit-interrupted sends it again)\n",
          "  - the request r.xml was interrupted without an answer\n"},
         {"\"interrupted\":{\"name\":\"r.xml\",\"backup\":\"./r.xml.2\"}", "\"in_progress\":null"}},
        {"files set aside, oldest first",
         [](StatusOf& t) {
             t.Put(t.in + "/quelmarin-rechazados/b.xml", "x", kNow - 50);
             t.Put(t.in + "/quelmarin-rechazados/a.xml.1", "x", kNow - 100);
             // An ordinary file waiting in the input directory itself. The count must stay at 2,
             // so only the subdirectory's files are taken as set aside.
             t.Put(t.in + "/waiting.xml", "x");
         },
         1,
         {"quelmarin-rechazados: 2 files, oldest first: a.xml.1, b.xml\n",
          "  - 2 files were set aside as unreadable\n"},
         {"\"count\":2,\"files\":[{\"name\":\"a.xml.1\",\"modified\":" +
          std::to_string(kNow - 100) + "},{\"name\":\"b.xml\","}},
        {"responses waiting to be delivered",
         [](StatusOf& t) {
             // Written newest first, to show that the report does its own ordering. The older file
             // is 300 seconds old, which gives both "5 min" in the text and an oldest_age of 300
             // in JSON.
             t.Put(t.work + "/quelmarin-pendientes/0000000002-s.xml", "x", kNow - 30);
             t.Put(t.work + "/quelmarin-pendientes/0000000001-r.xml", "x", kNow - 300);
         },
         1,
         {"Responses waiting to be delivered: 2, the oldest for 5 min: 0000000001-r.xml, "
          "0000000002-s.xml\n",
          "  - 2 responses wait to be delivered\n"},
         {"\"pending_responses\":{\"count\":2,\"oldest_age\":300,"}},
        {"interrupted requests kept",
         [](StatusOf& t) {
             // One entry to a line, name and backup copy separated by a tab. The second name holds
             // a space and quotes, which JSON must escape and which must not split the entry.
             t.Put(t.work + "/" + kInterruptedListName, "r.xml\t./r.xml\ns \"q\".xml\t./s.xml.1\n");
         },
         1,
         {"Interrupted: r.xml got no answer; backup copy ./r.xml\n",
          "  - 2 interrupted requests wait for resubmission\n"},
         {"\"interrupted_kept\":[{\"name\":\"r.xml\",\"backup\":\"./r.xml\"},{\"name\":\"s "
          "\\\"q\\\".xml\",\"backup\":\"./s.xml.1\"}]"}},
        {"answered files that could not be deleted",
         [](StatusOf& t) {
             // The third column is the modification time that JSON repeats, 1765000000 for the
             // first file. The reports are expected to list both names.
             t.Put(t.work + "/" + kAnsweredListName,
                   "fija.xml\t120\t1765000000\t5\t00000000000000ff\n"
                   "otra.xml\t80\t1765000100\t0\t0000000000000001\n");
         },
         1,
         {"Answered, not deleted (never sent again; remove by hand): fija.xml, otra.xml\n",
          "  - 2 answered request files could not be deleted; remove by hand\n"},
         {"\"answered_not_deleted\":[{\"name\":\"fija.xml\",\"modified\":1765000000},"
          "{\"name\":\"otra.xml\",\"modified\":1765000100}]"}},
        {"never sendable records",
         [](StatusOf& t) { t.Put(t.work + "/trxautorespinvalid.txt", "|G01=1|G99=9|\n"); },
         1,
         {"Never sendable: 1 record in trxautorespinvalid.txt\n"},
         {"\"never_sendable\":1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directories are removed whole before SetUp makes them again; otherwise a file from
        // one case, such as the queue, would raise attention in the next.
        std::filesystem::remove_all(work);
        std::filesystem::remove_all(in);
        SetUp();
        c.prepare(*this);
        WorkDirStatus status = Read();
        EXPECT_EQ(Quelmarin_StatusExitCode(status), c.exitCode);
        std::string text = Quelmarin_StatusText(status);
        for (const std::string& piece : c.text) {
            EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin:\n" << text;
        }
        std::string json = Quelmarin_StatusJson(status);
        // Position 1 is right after the opening brace, so the exit code has to be the first member
        // of the object.
        EXPECT_EQ(json.find("\"exit_code\":" + std::to_string(c.exitCode) + ","), 1u) << json;
        for (const std::string& piece : c.json) {
            EXPECT_NE(json.find(piece), std::string::npos) << piece << "\nin:\n" << json;
        }
        EXPECT_EQ(json.back(), '\n');
        // Run for each case, so the metrics are held to the same verdict as the status: a reason
        // for needing a person exactly when the attention list is not empty.
        ExpectValidMetrics(status, work);
    }
}

// A running client holds the directory: its marker is the request in hand,
// not an interrupted one.
TEST_F(StatusOf, RunningClient) {
    // Taken before the status is read and held to the end of the test; the reading below depends
    // on it.
    HeldLock lock(work);
    Put(work + "/" + kJournalFileName, "r.xml\n./r.xml\n");
    WorkDirStatus status = Read();
    EXPECT_TRUE(status.lock.held);
    EXPECT_EQ(status.lock.pid, FILE_ProcessId());
    // A journal naming r.xml gives exit code 1 in the table above, where nobody holds the lock.
    // Held, it is normal work in progress and the code is that of all being well.
    EXPECT_EQ(Quelmarin_StatusExitCode(status), kStatusAllWell);
    std::string text = Quelmarin_StatusText(status);
    EXPECT_NE(text.find("Client: running (PID " + lock.Pid() + ")\nQueue: empty\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("In progress: r.xml\n"), std::string::npos) << text;
    std::string json = Quelmarin_StatusJson(status);
    EXPECT_NE(json.find("\"client\":{\"running\":true,\"pid\":" + lock.Pid() + "}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"in_progress\":{\"name\":\"r.xml\""), std::string::npos) << json;
    // The same request must not appear under both headings, or a reader of the JSON could resubmit
    // what is still being handled.
    EXPECT_NE(json.find("\"interrupted\":null"), std::string::npos) << json;
    ExpectValidMetrics(status, work);
}

// A lock file left by a client that stopped is not a running client, and the
// probe leaves it as it was.
TEST_F(StatusOf, LockFileOfAStoppedClient) {
    // The file is there with a PID in it, but nobody has it locked. Presence and content alone
    // must not count as a running client.
    Put(work + "/" + kInstanceLockName, "77\n");
    LockProbe probe = Quelmarin_ProbeLock(work);
    EXPECT_TRUE(probe.present);
    EXPECT_FALSE(probe.held);
    EXPECT_EQ(ReadTextFile(work + "/" + kInstanceLockName), "77\n");
    // Probing a directory that does not exist reports no lock file, and must not create the
    // directory on the way.
    EXPECT_FALSE(Quelmarin_ProbeLock(dir / "nowhere").present);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// Either directory missing makes the whole status unreadable, which has its own exit code, so that
// a mistyped path is not reported as an empty directory where all is well.
TEST_F(StatusOf, UnreadableDirectories) {
    settings.WorkingDirectory = dir / "missing";
    WorkDirStatus status = Read();
    EXPECT_EQ(Quelmarin_StatusExitCode(status), kStatusUnreadable);
    EXPECT_NE(Quelmarin_StatusJson(status).find("\"readable\":false"), std::string::npos);

    // The working directory is put right again first, so that the missing input directory is the
    // only cause of the second result.
    settings.WorkingDirectory = work;
    settings.RootPathIn = dir / "no-input";
    status = Read();
    EXPECT_EQ(Quelmarin_StatusExitCode(status), kStatusUnreadable);
    EXPECT_NE(Quelmarin_StatusText(status).find("cannot be read"), std::string::npos);
}

// A journal kept aside as damaged needs a person until one deals with it.
TEST_F(StatusOf, ADamagedJournalKeptAsideNeedsAPerson) {
    // The message is expected to give the file's full name with its number, ".1", so that a person
    // can find the very copy that was kept.
    Put(work + "/" + kDamagedJournalName + ".1", "QMENPROCESO 2 C ...");
    WorkDirStatus status = Read();
    EXPECT_EQ(Quelmarin_StatusExitCode(status), kStatusNeedsAPerson);
    const std::string text = Quelmarin_StatusText(status);
    EXPECT_NE(text.find("the request journal was found damaged: it is kept whole in "
                        "quelmarin.enproceso.roto.1 for a person"),
              std::string::npos)
        << text;
}

// A request left half put back into the input directory, which a start
// could not tell the request of, needs a person.
TEST_F(StatusOf, AStagedReentryLeftInTheInputNeedsAPerson) {
    // The advice in the report is derived from the name: taking ".reenvio.1" off "r.xml.reenvio.1"
    // leaves "r.xml", the name to give it back.
    Put(in + "/r.xml.reenvio.1", "<MensajeADESFA/>");
    WorkDirStatus status = Read();
    EXPECT_EQ(Quelmarin_StatusExitCode(status), kStatusNeedsAPerson);
    const std::string text = Quelmarin_StatusText(status);
    EXPECT_NE(text.find("a request left half put back into the input directory: r.xml.reenvio.1 "
                        "(remove it, or rename it to r.xml)"),
              std::string::npos)
        << text;
}

// The report reads the files and changes none of them.
TEST_F(StatusOf, ChangesNothing) {
    // The state is one with much to report: a queue 9000 seconds old, a journal without a running
    // client and a kept interrupted request. A reader that tidied up would have something to act
    // on in each.
    Put(work + "/" + kQueueFileName, "|G99=000020|G52=G20260000001|\n", kNow - 9000);
    Put(work + "/" + kJournalFileName, "r.xml\n./r.xml\n", kNow - 9000);
    Put(work + "/" + kInterruptedListName, "s.xml\t./s.xml\n", kNow - 9000);
    // A directory's modification time changes when an entry is created, removed or renamed in it.
    // It is taken after the files are put there, since putting them changes it too.
    auto before = std::filesystem::last_write_time(work);
    Read();
    EXPECT_EQ(std::filesystem::last_write_time(work), before);
    // Looking for a running client must not leave a lock file behind where there was none.
    EXPECT_FALSE(std::filesystem::exists(work + "/" + kInstanceLockName));
    EXPECT_EQ(ReadTextFile(work + "/" + kJournalFileName), "r.xml\n./r.xml\n");
}

TEST(JsonString, EscapesQuotesControlsAndLatin1) {
    EXPECT_EQ(Quelmarin_JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(Quelmarin_JsonString("t\tn\n\x01"), "\"t\\u0009n\\u000a\\u0001\"");
    EXPECT_EQ(Quelmarin_JsonString("se\xf1"
                                   "al\x7f"),
              "\"se\\u00f1al\\u007f\"");
    EXPECT_EQ(Quelmarin_JsonString(""), "\"\"");
}

// Runs the resubmit command on the same kind of directories. The output directory is left unset in
// the settings, as it is for the command itself.
class Resubmit : public StatusOf {
  protected:
    void SetUp() override {
        StatusOf::SetUp();
        std::filesystem::create_directory(backup);
    }
    // Replaces out and err each time, so a check on them concerns the latest run only. Tests may
    // stream err into the same EXPECT that calls this, because the message is built after the call
    // has returned.
    int Run() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = Quelmarin_ResubmitInterrupted(settings);
        err = ::testing::internal::GetCapturedStderr();
        out = ::testing::internal::GetCapturedStdout();
        return status;
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::vector<std::string> Input() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(in)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string backup = dir / "backup";
    std::string out;
    std::string err;
};

TEST_F(Resubmit, TheMarkersRequestGoesBackUnderItsName) {
    // The backup copy has a number after its name. The request must go back as "r.xml", the name
    // in the journal, and not as "r.xml.3".
    Put(backup + "/r.xml.3", "<MensajeADESFA>r</MensajeADESFA>");
    Put(work + "/" + kJournalFileName, "r.xml\n" + backup + "/r.xml.3\n");
    EXPECT_EQ(Run(), 0) << err;
    EXPECT_EQ(Input(), (std::vector<std::string>{"r.xml"}));
    EXPECT_EQ(ReadTextFile(in + "/r.xml"), "<MensajeADESFA>r</MensajeADESFA>");
    // The request is copied and the backup stays, so the evidence of what was sent is not used up.
    EXPECT_TRUE(std::filesystem::exists(backup + "/r.xml.3"));
    // The entry has to be cleared along with the copy; left in place, the next run would put the
    // same request back again.
    EXPECT_TRUE(Quelmarin_ReadUnfinished(work).empty());
    EXPECT_NE(out.find("r.xml resubmitted from " + backup + "/r.xml.3"), std::string::npos);
    EXPECT_EQ(Quelmarin_StatusExitCode(Read()), kStatusAllWell);

    EXPECT_EQ(Run(), 1);  // nothing is interrupted any more
    EXPECT_NE(err.find("no interrupted request to resubmit"), std::string::npos) << err;
}

// Without an output directory (the command takes none) a journaled response
// cannot be written, nor can it be told whether a request was answered:
// those requests are left to the client's next start, untouched.
TEST_F(Resubmit, LeavesWhatDependsOnTheOutputToTheNextStart) {
    // With an empty output directory a response would be written outside the scratch directory.
    // The process ID in the name keeps test processes running side by side from mistaking each
    // other's file for their own.
    const std::string name = "resubmit-" + std::to_string(FILE_ProcessId()) + ".xml";
    const std::string stray = FILE_JoinPath({"", name});
    // Three steps under one id: the request was claimed, sent, and then given an own number with
    // its response ready. The response "<auto/>" is what must still be readable from the journal
    // afterwards.
    Put(work + "/" + kJournalFileName,
        Quelmarin_JournalRecord(JournalStep::Claimed, "id-1",
                                {name, backup + "/" + name, "<MensajeADESFA/>", "", "1"}) +
            Quelmarin_JournalRecord(JournalStep::Sent, "id-1", {}) +
            Quelmarin_JournalRecord(JournalStep::OwnNumber, "id-1",
                                    {"G20260000001", "|G52=G20260000001|", "<auto/>"}));
    ASSERT_TRUE(settings.RootPathOut.empty());
    Run();
    // The answer is noted before the file is removed, so the clean-up happens whether or not the
    // check then fails.
    const bool strayWritten = std::filesystem::exists(stray);
    std::filesystem::remove(stray);
    EXPECT_FALSE(strayWritten) << "the response was written to " << stray;
    const std::vector<JournalEntry> left = Quelmarin_ReadUnfinished(work);
    // An ASSERT, because the next line reads the first element and must not be reached with an
    // empty list.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].response, "<auto/>");
    // The request must not have been moved to the interrupted list either, from where a later run
    // would send it again.
    EXPECT_TRUE(Quelmarin_ReadInterrupted(work).empty());
}

TEST_F(Resubmit, KeptEntriesGoBackAndATakenNameIsRefused) {
    Put(backup + "/r.xml", "R");
    Put(backup + "/s.xml", "S");
    // The name s.xml is in use by a file with other contents, which must be neither overwritten
    // nor taken for the resubmitted one.
    Put(in + "/s.xml", "newer request of that name");
    Put(work + "/" + kInterruptedListName,
        "r.xml\t" + backup + "/r.xml\ns.xml\t" + backup + "/s.xml\n");
    // One refusal makes the run return 1, yet the other entry is still carried out: r.xml goes
    // back and leaves the list, and s.xml stays on it for a later run.
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(err.find("s.xml is taken in " + in), std::string::npos) << err;
    EXPECT_EQ(Input(), (std::vector<std::string>{"r.xml", "s.xml"}));
    EXPECT_EQ(ReadTextFile(in + "/r.xml"), "R");
    EXPECT_EQ(ReadTextFile(in + "/s.xml"), "newer request of that name");
    std::string kept = ReadTextFile(work + "/" + kInterruptedListName);
    EXPECT_EQ(kept.find("r.xml"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("s.xml\t" + backup + "/s.xml"), 0u) << kept;

    // With the name free again the remaining entry succeeds, and the list is removed once its last
    // entry is gone.
    std::filesystem::remove(in + "/s.xml");
    EXPECT_EQ(Run(), 0) << err;
    EXPECT_EQ(ReadTextFile(in + "/s.xml"), "S");
    EXPECT_FALSE(std::filesystem::exists(work + "/" + kInterruptedListName));
}

// A resubmission stopped after its file went back, before its entry was
// cleared: run again, it finds its own file there and clears the entry.
TEST_F(Resubmit, FinishesAResubmissionStoppedHalfWay) {
    // Unlike the taken name in the test before, the file in the input directory has the same
    // contents as the backup copy.
    Put(backup + "/r.xml", "R");
    Put(in + "/r.xml", "R");
    Put(work + "/" + kInterruptedListName, "r.xml\t" + backup + "/r.xml\tid-1\n");
    EXPECT_EQ(Run(), 0) << err;
    EXPECT_NE(out.find("r.xml is back in " + in + " already"), std::string::npos) << out;
    EXPECT_EQ(Input(), (std::vector<std::string>{"r.xml"}));
    EXPECT_FALSE(std::filesystem::exists(work + "/" + kInterruptedListName));
}

TEST_F(Resubmit, RefusesWhatItCannotDoSafely) {
    struct Case {
        const char* name;
        const char* file;  // the journal an earlier version left, or the list
        std::string marker;
        const char* message;
    };
    const Case cases[] = {
        {"backup copy gone", kJournalFileName, "r.xml\n" + backup + "/gone.xml\n", "copying "},
        // No version writes such a name in the journal (it is damage there):
        // the list, read from disk as well, may still hold one.
        {"name leaving the input directory", kInterruptedListName,
         "../r.xml\t" + backup + "/r.xml\n", "no usable name"},
        {"no backup copy named", kJournalFileName, "r.xml\n", "no usable name"},
    };
    // A good backup copy exists, so the entry with the bad name is refused for its name and not
    // for want of a file.
    Put(backup + "/r.xml", "R");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list from the second case would otherwise still be there in the third, and its "no
        // usable name" could satisfy that check in place of the journal's own.
        std::filesystem::remove(work + "/" + kInterruptedListName);
        Put(work + "/" + c.file, c.marker);
        EXPECT_EQ(Run(), 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(Input().empty());
        // A refused entry keeps its file, so that nothing about the request is lost.
        EXPECT_TRUE(std::filesystem::exists(work + "/" + c.file));
        // This is where "../r.xml" would lead, one level above the input directory.
        EXPECT_FALSE(std::filesystem::exists(dir / "r.xml"));
    }
}

// While a client holds the directory its marker names the request in hand,
// which must not be sent twice.
TEST_F(Resubmit, LeavesTheRequestInHandOfARunningClient) {
    // The journal and backup copy below are enough for a resubmission; the held lock is the only
    // thing that prevents it.
    HeldLock lock(work);
    Put(backup + "/r.xml", "R");
    Put(work + "/" + kJournalFileName, "r.xml\n" + backup + "/r.xml\n");
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(Input().empty());
    EXPECT_TRUE(std::filesystem::exists(work + "/" + kJournalFileName));
}

// A client running on another machine that shares the working directory is
// known by its lease changing: the status says it runs, and its request in
// hand is not resubmitted. A lease left unchanged (its client gone, however
// recent its calendar time) keeps nothing: the request goes back.
TEST_F(Resubmit, LeavesTheRequestInHandOfAClientOnAnotherMachine) {
    // A short period keeps the test quick, since telling whether a lease changes means watching it
    // for a while in real time.
    settings.LeasePeriodMs = 50;
    LeaseRecord other;
    other.machine = "ffeeddccbbaa99887766554433221100";
    other.host = "otra-farmacia";
    other.boot = "b0";
    other.pid = 4321;
    other.periodMs = 50;
    // A current calendar time, unlike the fixed present given to the reader. In the second half it
    // is still recent, yet the lease must not count as held.
    other.renewed = static_cast<int64_t>(time(nullptr));
    const std::string lease = work + "/" + kInstanceLeaseName;
    // The count goes up with each renewal, so the contents always differ. The new text is written
    // beside the lease and renamed over it, so a reader does not find a half-written one.
    auto renew = [&] {
        ++other.count;
        WriteTextFile(lease + ".new", Lease_Format(other));
        std::filesystem::rename(lease + ".new", lease);
    };
    // The first lease is written before the thread starts, so the reader finds one from the
    // beginning. From then on only the thread calls renew, so the record needs no lock.
    renew();
    Put(backup + "/r.xml", "R");
    Put(work + "/" + kJournalFileName, "r.xml\n" + backup + "/r.xml\n");
    {
        std::atomic<bool> stop{false};
        // Renewing about every 20 ms against a period of 50 ms lets a watch of one period see a
        // change. Until the join only EXPECT is used: an ASSERT would return early, and destroying
        // a thread not yet joined ends the program.
        std::thread renewing([&] {
            while (!stop) {
                renew();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        WorkDirStatus status = Read();
        EXPECT_TRUE(status.lock.held);
        EXPECT_FALSE(status.interrupted);
        const std::string text = Quelmarin_StatusText(status);
        EXPECT_NE(text.find("Client: running (PID 4321 on host otra-farmacia)\n"),
                  std::string::npos)
            << text;
        // Runs while the lease is still being renewed; stopping the thread any earlier would let
        // the request go back.
        EXPECT_EQ(Run(), 1);
        stop = true;
        renewing.join();
    }
    EXPECT_TRUE(Input().empty());
    EXPECT_TRUE(std::filesystem::exists(work + "/" + kJournalFileName));

    // The same lease file is still there but no longer changes. The report still names its PID and
    // host, to say whose lease was watched.
    WorkDirStatus status = Read();
    EXPECT_FALSE(status.lock.held);
    const std::string text = Quelmarin_StatusText(status);
    EXPECT_NE(text.find("Client: not running (the lease of PID 4321 on host otra-farmacia did "
                        "not change while watched)\n"),
              std::string::npos)
        << text;
    // The same command and the same journal as before; only the lease standing still makes the
    // difference between 1 and 0.
    EXPECT_EQ(Run(), 0) << err;
    EXPECT_EQ(Input(), (std::vector<std::string>{"r.xml"}));
}

}  // namespace
