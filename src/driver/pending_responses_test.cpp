#include "driver/pending_responses.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/client.h"
#include "file/file.h"
#include "log/log_capture_test.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The pending responses of a client whose output and working directories are
// in a scratch directory. A directory standing where a response file should
// go blocks that one name, as a reader's lock does on Windows.
class PendingResponsesTest : public ::testing::Test {
  protected:
    PendingResponsesTest() {
        settings.RootPathOut = dir / "out";
        settings.WorkingDirectory = dir / "work";
        std::filesystem::create_directories(settings.RootPathOut);
        std::filesystem::create_directories(settings.WorkingDirectory);
    }
    // Joined as the client joins them, so that they read as in its log lines.
    std::string out(const std::string& name) const {
        return FILE_JoinPath({settings.RootPathOut, name});
    }
    std::string pendingDirectory() const {
        return FILE_JoinPath({settings.WorkingDirectory, "quelmarin-pendientes"});
    }
    std::string pending(const std::string& fileName) const {
        return FILE_JoinPath({pendingDirectory(), fileName});
    }
    void Block(const std::string& name) {
        std::filesystem::create_directories(out(name) + "/held");
    }
    void Unblock(const std::string& name) { std::filesystem::remove_all(out(name)); }
    std::vector<std::string> PendingNames() const {
        std::vector<std::string> names;
        for (const PendingResponse& response :
             Quelmarin_ListPendingResponses(settings.WorkingDirectory)) {
            names.push_back(response.FileName);
        }
        return names;
    }

    ScratchDir dir;
    Settings settings;
    LogCapture log;
    LoopState loop;
};

TEST_F(PendingResponsesTest, WritesAtOnceWhenTheOutputTakesIt) {
    PendingResponses responses(settings);
    EXPECT_EQ(responses.Save(out("r.xml"), "r.xml", "<a/>"), 0);
    EXPECT_EQ(ReadAll(out("r.xml")), "<a/>");
    EXPECT_EQ(responses.Count(), 0u);
    responses.Deliver(loop);
    EXPECT_FALSE(loop.WakeBy.has_value());
}

// A response that cannot be written is kept; a newer one of the same name
// waits behind it, without overtaking it; other names are not held back; once
// the output takes them, both arrive in the order they were made.
TEST_F(PendingResponsesTest, KeepsWhatCannotBeWrittenAndDeliversItInOrder) {
    PendingResponses responses(settings);
    Block("r.xml");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(responses.Save(out("r.xml"), "r.xml", "first"), 0);
    // Tried again for a short while before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
    std::vector<std::string> lines = log.Take();
#ifndef _WIN32
    // (On Windows the replace of a held file is tried again inside the one
    // write, which spends the whole bound.)
    EXPECT_GT(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("DEBUG\tQuelmarin_Process no se pudo grabar [",
                                                  0) == 0;
                            }),
              1);
#endif
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(
                   "WARNING\tQuelmarin_Process respuesta de [r.xml] guardada en pendientes [" +
                       pending("0000000001-r.xml") + "]: no se pudo grabar [" + out("r.xml") +
                       "]: ",
                   0) == 0;
    })) << ::testing::PrintToString(lines);

    EXPECT_EQ(responses.Save(out("r.xml"), "r.xml", "second"), 0);
    EXPECT_TRUE(HasLine(log.Take(),
                        "WARNING\tQuelmarin_Process respuesta de [r.xml] guardada en "
                        "pendientes [" +
                            pending("0000000002-r.xml") +
                            "]: detras de una anterior del mismo nombre"));
    EXPECT_EQ(responses.Save(out("s.xml"), "s.xml", "other"), 0);
    EXPECT_EQ(ReadAll(out("s.xml")), "other");
    EXPECT_EQ(PendingNames(), (std::vector<std::string>{"0000000001-r.xml", "0000000002-r.xml"}));
    EXPECT_EQ(ReadAll(pending("0000000002-r.xml")), "second");

    // Still blocked: both stay, and the loop is asked to look again soon.
    const auto now = std::chrono::steady_clock::now();
    responses.Deliver(loop, now);
    EXPECT_EQ(responses.Count(), 2u);
    ASSERT_TRUE(loop.WakeBy.has_value());
    EXPECT_LE(*loop.WakeBy, now + PendingResponses::kFirstBackOff);

    // Unblocked: the first goes; the second waits for the application to
    // take it, and follows.
    Unblock("r.xml");
    log.Take();
    responses.Deliver(loop);
    EXPECT_EQ(ReadAll(out("r.xml")), "first");
    EXPECT_EQ(PendingNames(), std::vector<std::string>{"0000000002-r.xml"});
    EXPECT_EQ(log.Take(), std::vector<std::string>{"INFO\tQuelmarin_Process respuesta pendiente [" +
                                                   pending("0000000001-r.xml") +
                                                   "] entregada en [" + out("r.xml") + "]"});
    std::filesystem::remove(out("r.xml"));
    responses.Deliver(loop);
    EXPECT_EQ(ReadAll(out("r.xml")), "second");
    EXPECT_TRUE(PendingNames().empty());
    EXPECT_EQ(responses.Count(), 0u);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"INFO\tQuelmarin_Process respuesta pendiente [" +
                                                   pending("0000000002-r.xml") +
                                                   "] entregada en [" + out("r.xml") + "]"});
}

// A missing output directory will not come back within a second: the
// response is kept after one try, so that a backlog does not pay the pauses
// once per request. A held file (above) is tried again.
TEST_F(PendingResponsesTest, KeepsAtOnceWhenTheOutputDirectoryIsMissing) {
    std::filesystem::remove_all(settings.RootPathOut);
    PendingResponses responses(settings);
    log.Take();
    EXPECT_EQ(responses.Save(out("r.xml"), "r.xml", "first"), 0);
    const std::vector<std::string> lines = log.Take();
    const auto tries = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("DEBUG\tQuelmarin_Process no se pudo grabar [", 0) == 0;
    });
    EXPECT_EQ(tries, 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(PendingNames(), (std::vector<std::string>{"0000000001-r.xml"}));

    std::filesystem::create_directories(settings.RootPathOut);
    responses.Deliver(loop);
    EXPECT_EQ(ReadAll(out("r.xml")), "first");
}

// What a client finds at start-up is delivered by its first pass, oldest
// first by sequence, whatever order the directory lists them in; files that
// are not pending responses are left alone.
TEST_F(PendingResponsesTest, DeliversWhatAnEarlierRunKept) {
    std::filesystem::create_directories(pendingDirectory());
    WriteTextFile(pending("0000000010-r.xml"), "newer");
    WriteTextFile(pending("0000000009-r.xml"), "older");
    WriteTextFile(pending("0000000003-t.XML"), "t");
    WriteTextFile(pending("0000000011-r.xml.tmp.77.0"), "half");
    WriteTextFile(pending("notes.txt"), "");
    std::vector<PendingResponse> listed = Quelmarin_ListPendingResponses(settings.WorkingDirectory);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].Sequence, 3u);
    EXPECT_EQ(listed[0].Name, "t.XML");
    EXPECT_EQ(listed[1].FileName, "0000000009-r.xml");
    EXPECT_EQ(listed[2].Name, "r.xml");
    EXPECT_NEAR(static_cast<double>(listed[2].Modified), static_cast<double>(time(nullptr)), 60);

    PendingResponses responses(settings);
    EXPECT_EQ(responses.Count(), 3u);
    EXPECT_TRUE(HasLine(log.Take(), "WARNING\tQuelmarin_Process 3 respuestas pendientes en [" +
                                        pendingDirectory() + "]"));
    responses.Deliver(loop);
    EXPECT_EQ(ReadAll(out("r.xml")), "older");
    EXPECT_EQ(ReadAll(out("t.XML")), "t");
    EXPECT_EQ(PendingNames(), std::vector<std::string>{"0000000010-r.xml"});
    std::filesystem::remove(out("r.xml"));  // the application takes it
    responses.Deliver(loop);
    EXPECT_EQ(ReadAll(out("r.xml")), "newer");
    EXPECT_EQ(PendingNames(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(pending("0000000011-r.xml.tmp.77.0")));
    // The next response carries on the numbering from 1 once none is left.
    Block("u.xml");
    EXPECT_EQ(responses.Save(out("u.xml"), "u.xml", "u"), 0);
    EXPECT_EQ(PendingNames(), std::vector<std::string>{"0000000001-u.xml"});
}

// Rounds that deliver nothing wait longer each time, up to the bound; one
// that delivers starts again from the first back-off.
TEST_F(PendingResponsesTest, BacksOffWhileNothingCanBeDelivered) {
    PendingResponses responses(settings);
    Block("r.xml");
    Block("s.xml");
    ASSERT_EQ(responses.Save(out("r.xml"), "r.xml", "r"), 0);
    ASSERT_EQ(responses.Save(out("s.xml"), "s.xml", "s"), 0);
    auto now = std::chrono::steady_clock::now() + PendingResponses::kFirstBackOff;
    std::vector<std::chrono::seconds> waits;
    for (int round = 0; round < 7; ++round) {
        loop.WakeBy.reset();
        responses.Deliver(loop, now);
        ASSERT_TRUE(loop.WakeBy.has_value());
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*loop.WakeBy - now));
        now = *loop.WakeBy;
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));

    Unblock("r.xml");
    loop.WakeBy.reset();
    responses.Deliver(loop, now);
    EXPECT_EQ(responses.Count(), 1u);
    ASSERT_TRUE(loop.WakeBy.has_value());
    EXPECT_EQ(*loop.WakeBy - now, PendingResponses::kFirstBackOff);
}

// A response the application has not taken from the output directory is
// never replaced: newer ones of its name are kept in order (WARNING), looked
// for every second however long the application takes, and each is
// delivered once the application has taken the one before.
TEST_F(PendingResponsesTest, AResponseTheApplicationHasNotTakenIsNeverReplaced) {
    PendingResponses responses(settings);
    ASSERT_EQ(responses.Save(out("r.xml"), "r.xml", "<old/>"), 0);
    ASSERT_EQ(responses.Save(out("r.xml"), "r.xml", "<new/>"), 0);
    ASSERT_EQ(responses.Save(out("r.xml"), "r.xml", "<newer/>"), 0);
    EXPECT_EQ(ReadAll(out("r.xml")), "<old/>");
    EXPECT_EQ(PendingNames(), (std::vector<std::string>{"0000000001-r.xml", "0000000002-r.xml"}));
    EXPECT_TRUE(HasLine(log.Take(),
                        "WARNING\tQuelmarin_Process respuesta de [r.xml] guardada en pendientes [" +
                            pending("0000000001-r.xml") +
                            "]: la aplicacion aun no tomo la respuesta anterior de ese nombre; "
                            "se entrega cuando la tome"));

    auto now = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        loop.WakeBy.reset();
        responses.Deliver(loop, now);
        EXPECT_EQ(ReadAll(out("r.xml")), "<old/>");
        ASSERT_TRUE(loop.WakeBy.has_value());
        EXPECT_EQ(*loop.WakeBy - now, PendingResponses::kFirstBackOff);
        now = *loop.WakeBy;
    }
    for (const char* next : {"<new/>", "<newer/>"}) {
        std::filesystem::remove(out("r.xml"));
        responses.Deliver(loop, now);
        EXPECT_EQ(ReadAll(out("r.xml")), next);
    }
    EXPECT_TRUE(PendingNames().empty());
}

// A kept response that is in the output already, byte for byte (written
// before a crash whose next start could not see the output), is not
// delivered a second time; one that differs waits as any other.
TEST_F(PendingResponsesTest, AKeptResponseAlreadyInTheOutputIsNotDeliveredAgain) {
    WriteTextFile(out("r.xml"), "<same/>");
    WriteTextFile(out("s.xml"), "<other/>");
    std::filesystem::create_directories(pendingDirectory());
    WriteTextFile(pending("0000000001-r.xml"), "<same/>");
    WriteTextFile(pending("0000000002-s.xml"), "<newer/>");
    PendingResponses responses(settings);
    log.Take();
    responses.Deliver(loop);
    EXPECT_EQ(PendingNames(), std::vector<std::string>{"0000000002-s.xml"});
    EXPECT_TRUE(HasLine(log.Take(), "INFO\tQuelmarin_Process respuesta pendiente [" +
                                        pending("0000000001-r.xml") + "] ya estaba en [" +
                                        out("r.xml") + "]: se descarta"));
    std::filesystem::remove(out("r.xml"));  // the application takes it, once
    std::filesystem::remove(out("s.xml"));
    responses.Deliver(loop);
    EXPECT_FALSE(std::filesystem::exists(out("r.xml")));
    EXPECT_EQ(ReadAll(out("s.xml")), "<newer/>");
    EXPECT_TRUE(PendingNames().empty());
}

// Where nothing can be kept either, the response is held (-1 tells the
// caller) and goes out, whole, as soon as the output takes it.
TEST_F(PendingResponsesTest, HoldsAResponseThatCannotBeKeptUntilTheOutputTakesIt) {
    settings.WorkingDirectory = dir / "plain/work";
    WriteTextFile(dir / "plain", "a regular file");
    PendingResponses responses(settings);
    // The request whose response it is, and who hears that it went.
    const std::string journalDirectory = dir / "journal";
    std::filesystem::create_directory(journalDirectory);
    RequestJournal journal;
    ASSERT_EQ(journal.Open(journalDirectory), 0);
    RequestLife life(journal, journalDirectory, journalDirectory);
    JournalEntry request;
    request.id = "id-1";
    request.name = "r.xml";
    ASSERT_EQ(life.Claim(request), 0);
    std::vector<std::string> settled;
    responses.OnHeldDelivered([&settled](const std::string& id) { settled.push_back(id); });
    responses.Serve(&life);
    Block("r.xml");
    EXPECT_EQ(responses.Save(out("r.xml"), "r.xml", "the response"), -1);
    responses.Serve(nullptr);
    EXPECT_EQ(responses.Lost(), 1u);
    EXPECT_TRUE(responses.Holds("id-1"));
    EXPECT_TRUE(life.IsHeld());
    life.End();
    EXPECT_EQ(journal.OpenRequests(), 1);  // until it is delivered
    std::vector<std::string> lines = log.Take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("ERROR\tQuelmarin_Process respuesta de [r.xml] retenida: ", 0) == 0;
    })) << ::testing::PrintToString(lines);

    LoopState loop;
    const auto now = PendingResponses::Clock::now() + 1h;
    responses.Deliver(loop, now);  // still blocked
    EXPECT_TRUE(responses.Holding());
    EXPECT_TRUE(settled.empty());
    Unblock("r.xml");
    responses.Deliver(loop, now + 1h);
    EXPECT_FALSE(responses.Holding());
    EXPECT_EQ(ReadTextFile(out("r.xml")), "the response");
    EXPECT_EQ(settled, std::vector<std::string>{"id-1"});
}

// A delivery across file systems stopped half way is finished by the next
// start, and the pharmacy gets the response once: the copy beside the
// response file is put in place when it is still there; when it is not, it
// already was, and the response file is left as the pharmacy left it.
TEST_F(PendingResponsesTest, AHalfDoneDeliveryAcrossFileSystemsIsFinishedOnce) {
    struct Case {
        const char* what;
        bool copyThere;
        const char* outputBefore;  // nullptr: none
        const char* outputAfter;
    };
    const Case cases[] = {
        {"stopped before the copy took its name", true, nullptr, "<r/>"},
        {"stopped after, the pharmacy has read it and deleted it", false, nullptr, nullptr},
        {"stopped after, the response still there", false, "<r/>", "<r/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(pendingDirectory());
        std::filesystem::create_directories(pendingDirectory());
        std::filesystem::remove(out("r.xml"));
        WriteTextFile(pending("0000000003-r.xml.entregando"), "<r/>");
        if (c.copyThere) {
            WriteTextFile(out("r.xml.entrega"), "<r/>");
        }
        if (c.outputBefore != nullptr) {
            WriteTextFile(out("r.xml"), c.outputBefore);
        }
        PendingResponses responses(settings);
        EXPECT_EQ(responses.Count(), 0u);
        EXPECT_EQ(std::filesystem::exists(out("r.xml")), c.outputAfter != nullptr);
        if (c.outputAfter != nullptr) {
            EXPECT_EQ(ReadAll(out("r.xml")), c.outputAfter);
        }
        EXPECT_FALSE(std::filesystem::exists(out("r.xml.entrega")));
        EXPECT_TRUE(std::filesystem::is_empty(pendingDirectory()));
    }
}

#ifndef _WIN32
// A kept response is made in the working directory, in the client's own
// group. An output directory shared through a set-group-ID group (an
// instance's quelmarin-NAME, which the pharmacy application is in) hands
// that group to a response written there; a kept one moved there takes it
// too, or the application could not read it.
TEST_F(PendingResponsesTest, AKeptResponseTakesTheGroupOfTheOutput) {
    gid_t other = getegid();
    if (geteuid() == 0) {
        other = getegid() + 4242;
    } else {
        std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
        groups.resize(static_cast<size_t>(
            std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        for (gid_t group : groups) {
            if (group != getegid()) {
                other = group;
            }
        }
    }
    if (other == getegid()) {
        GTEST_SKIP() << "needs root or a second group";
    }
    ASSERT_EQ(chown(settings.RootPathOut.c_str(), static_cast<uid_t>(-1), other), 0);
    ASSERT_EQ(chmod(settings.RootPathOut.c_str(), 02770), 0);
    auto groupOf = [](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_gid;
    };

    PendingResponses responses(settings);
    Block("r.xml");
    EXPECT_EQ(responses.Save(out("r.xml"), "r.xml", "kept"), 0);
    EXPECT_EQ(groupOf(pending("0000000001-r.xml")), getegid());
    EXPECT_EQ(responses.Save(out("s.xml"), "s.xml", "at once"), 0);
    EXPECT_EQ(groupOf(out("s.xml")), other);
    Unblock("r.xml");
    responses.Deliver(loop);
    ASSERT_EQ(ReadAll(out("r.xml")), "kept");
    EXPECT_EQ(groupOf(out("r.xml")), other);
}
#endif

}  // namespace
