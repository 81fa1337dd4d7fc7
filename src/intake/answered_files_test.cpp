#include "intake/answered_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "file/file.h"
#include "intake/passed_over.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

// The entry of the file `name` of `directory` as it is now.
AnsweredFile EntryOf(const std::string& directory, const std::string& name) {
    const std::string path = directory + "/" + name;
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return Quelmarin_AnsweredFileOf(name, info, ReadTextFile(path));
}

// Rewrites the file with `content`, keeping its modification time.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
    const auto modified = std::filesystem::last_write_time(path);
    WriteTextFile(path, content);
    std::filesystem::last_write_time(path, modified);
}

TEST(AnsweredList, RecordedEntriesReadBackAndReplaceTheirName) {
    ScratchDir dir;
    const std::string list = dir / kAnsweredListName;
    EXPECT_TRUE(Quelmarin_ReadAnswered(dir.path()).empty());  // no list yet

    std::vector<AnsweredFile> entries;
    const AnsweredFile a{"a.xml", 120, 1765000000, 123456789, 0x0123456789abcdefULL};
    const AnsweredFile b{"b.xml", 0, -5, 0, 0xffffffffffffffffULL};
    ASSERT_EQ(Quelmarin_RecordAnswered(dir.path(), entries, a), 0);
    ASSERT_EQ(Quelmarin_RecordAnswered(dir.path(), entries, b), 0);
    EXPECT_EQ(ReadTextFile(list),
              "a.xml\t120\t1765000000\t123456789\t0123456789abcdef\n"
              "b.xml\t0\t-5\t0\tffffffffffffffff\n");

    // The same name again: a new request under it, answered and kept too.
    AnsweredFile newer = a;
    newer.Size = 130;
    newer.Hash = 7;
    ASSERT_EQ(Quelmarin_RecordAnswered(dir.path(), entries, newer), 0);
    EXPECT_EQ(entries, (std::vector<AnsweredFile>{b, newer}));
    size_t damaged = 99;
    EXPECT_EQ(Quelmarin_ReadAnswered(dir.path(), &damaged), entries);
    EXPECT_EQ(damaged, 0u);

    // A name that would break its line is refused, the list left as it was.
    for (const char* name : {"", "c\t.xml", "c\n.xml", "c\r.xml", "../c.xml"}) {
        errno = 0;
        AnsweredFile bad = a;
        bad.Name = name;
        EXPECT_EQ(Quelmarin_RecordAnswered(dir.path(), entries, bad), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(Quelmarin_ReadAnswered(dir.path()), entries);

    // An empty list takes the file with it.
    ASSERT_EQ(Quelmarin_WriteAnswered(dir.path(), {}), 0);
    EXPECT_FALSE(std::filesystem::exists(list));
}

TEST(AnsweredList, DamagedLinesAreSkippedAndCounted) {
    ScratchDir dir;
    const std::string good = "a.xml\t10\t20\t30\t00000000000000ff";
    const char* damaged[] = {
        "",                                                       // an empty line
        "a.xml\t10\t20\t30",                                      // a field missing
        "a.xml\t10\t20\t30\t00000000000000ff\textra",             // one too many
        "\t10\t20\t30\t00000000000000ff",                         // no name
        "../a.xml\t10\t20\t30\t00000000000000ff",                 // a name leaving the directory
        "a.xml\t-1\t20\t30\t00000000000000ff",                    // a negative size
        "a.xml\t+1\t20\t30\t00000000000000ff",                    // a sign the writer never puts
        "a.xml\t1x\t20\t30\t00000000000000ff",                    // not a number
        "a.xml\t10\t20\t1000000000\t00000000000000ff",            // nanoseconds beyond a second
        "a.xml\t10\t20\t30\tff",                                  // a short hash
        "a.xml\t10\t20\t30\t00000000000000fg",                    // not hex
        "a.xml\t99999999999999999999\t20\t30\t00000000000000ff",  // out of range
    };
    for (const char* line : damaged) {
        SCOPED_TRACE(testing::PrintToString(std::string(line)));
        WriteTextFile(dir / kAnsweredListName, good + "\n" + line + "\n" + good + "\r\n");
        size_t count = 0;
        const std::vector<AnsweredFile> entries = Quelmarin_ReadAnswered(dir.path(), &count);
        EXPECT_EQ(entries.size(), 2u);
        EXPECT_EQ(count, 1u);
    }
    // A last line without its line end was cut short while being written.
    WriteTextFile(dir / kAnsweredListName, good + "\n" + good);
    size_t count = 0;
    EXPECT_EQ(Quelmarin_ReadAnswered(dir.path(), &count).size(), 1u);
    EXPECT_EQ(count, 1u);
}

TEST(AnsweredList, CheckTellsSameFromChangedAndGone) {
    ScratchDir dir;
    const std::string path = dir / "r.xml";
    WriteTextFile(path, "<MensajeADESFA>1</MensajeADESFA>");
    const AnsweredFile entry = EntryOf(dir.path(), "r.xml");
    struct stat info;
    EXPECT_EQ(Quelmarin_CheckAnswered(dir.path(), entry, info), AnsweredFileState::Same);

    // The same size and time, other bytes: only the hash tells.
    RewriteKeepingTime(path, "<MensajeADESFA>2</MensajeADESFA>");
    EXPECT_EQ(Quelmarin_CheckAnswered(dir.path(), entry, info), AnsweredFileState::Changed);
    RewriteKeepingTime(path, "<MensajeADESFA>1</MensajeADESFA>");
    EXPECT_EQ(Quelmarin_CheckAnswered(dir.path(), entry, info), AnsweredFileState::Same);

    // Another size; another time.
    RewriteKeepingTime(path, "<MensajeADESFA>12</MensajeADESFA>");
    EXPECT_EQ(Quelmarin_CheckAnswered(dir.path(), entry, info), AnsweredFileState::Changed);
    RewriteKeepingTime(path, "<MensajeADESFA>1</MensajeADESFA>");
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    EXPECT_EQ(Quelmarin_CheckAnswered(dir.path(), entry, info), AnsweredFileState::Changed);

    std::filesystem::remove(path);
    EXPECT_EQ(Quelmarin_CheckAnswered(dir.path(), entry, info), AnsweredFileState::Gone);
}

// At start-up the list is matched against the input directory: the files
// still there unchanged are marked answered and named in a WARNING; the rest
// leaves the list; and once a marked file goes, its entry goes too.
class AnsweredLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(work);
        LOG_Open(1, 1, (logDir / "client.log,0,80").c_str());
    }
    void TearDown() override { LOG_Close(); }
    std::string Log() const {
        LOG_Flush();
        return ReadTextFile(logDir / "client.log");
    }

    ScratchDir root;
    ScratchDir logDir;
    std::string in = root / "in";
    std::string work = root / "work";
    // What the client keeps of them.
    std::vector<AnsweredFile> answeredFiles;
    PassedOverFiles passedOver;
};

TEST_F(AnsweredLoad, MarksTheUnchangedAndDropsTheRest) {
    using Reason = PassedOverFiles::Reason;
    for (const char* name : {"igual.xml", "cambiado.xml", "borrado.xml"}) {
        WriteTextFile(in + "/" + name, std::string("<MensajeADESFA>") + name + "</MensajeADESFA>");
    }
    const std::vector<AnsweredFile> entries = {
        EntryOf(in, "igual.xml"), EntryOf(in, "cambiado.xml"), EntryOf(in, "borrado.xml")};
    ASSERT_EQ(Quelmarin_WriteAnswered(work, entries), 0);
    WriteTextFile(work + "/" + kAnsweredListName,
                  ReadTextFile(work + "/" + kAnsweredListName) + "danada\n");
    RewriteKeepingTime(in + "/cambiado.xml", "<MensajeADESFA>otra</MensajeADESFA>");
    std::filesystem::remove(in + "/borrado.xml");
    WriteTextFile(in + "/nuevo.xml", "<MensajeADESFA/>");

    Quelmarin_LoadAnsweredFiles(work, in, answeredFiles, passedOver);

    EXPECT_EQ(passedOver.MarkedNames(), std::vector<std::string>{"igual.xml"});
    EXPECT_EQ(passedOver.ReasonOf("igual.xml"), Reason::Answered);
    EXPECT_EQ(answeredFiles, std::vector<AnsweredFile>{entries[0]});
    EXPECT_EQ(Quelmarin_ReadAnswered(work), answeredFiles);
    // Skipped by the scan while unchanged, like a mark given in this run.
    struct stat info;
    ASSERT_EQ(stat((in + "/igual.xml").c_str(), &info), 0);
    EXPECT_TRUE(passedOver.Skips("igual.xml", info));

    const std::string log = Log();
    EXPECT_NE(log.find("\tWARNING\tQuelmarin_Main archivo [" + FILE_JoinPath({in, "igual.xml"}) +
                       "] ya respondido y no se pudo borrar: se deja sin enviar; "
                       "borrelo a mano\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tWARNING\tQuelmarin_Main lineas ilegibles descartadas de [" +
                       FILE_JoinPath({work, kAnsweredListName}) + "]: 1\n"),
              std::string::npos)
        << log;
    // The files that left the list are not named so.
    for (const char* name : {"cambiado.xml", "borrado.xml"}) {
        EXPECT_EQ(log.find(std::string(name) + "] ya respondido"), std::string::npos) << log;
    }

    // Loading again changes nothing.
    Quelmarin_LoadAnsweredFiles(work, in, answeredFiles, passedOver);
    EXPECT_EQ(Quelmarin_ReadAnswered(work), std::vector<AnsweredFile>{entries[0]});

    // The mark kept: the entry stays; the mark gone (the file removed or
    // changed): the entry goes, and the list with it.
    Quelmarin_ForgetUnmarkedAnswered(work, answeredFiles, passedOver);
    EXPECT_EQ(Quelmarin_ReadAnswered(work).size(), 1u);
    passedOver.Forget("igual.xml");
    Quelmarin_ForgetUnmarkedAnswered(work, answeredFiles, passedOver);
    EXPECT_TRUE(answeredFiles.empty());
    EXPECT_FALSE(std::filesystem::exists(work + "/" + kAnsweredListName));
}

}  // namespace
