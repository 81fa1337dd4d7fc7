// The request journal on a small memory file system filled up (skipped
// where mounting is not allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file/whole_file.h"
#include "recovery/request_journal.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

// A tmpfs of a few pages at `path`, unmounted at the end.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string& path, const char* options = "size=64k")
        : path_(path) {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
        error_ = errno;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

// Fills the file system at `directory` to its last block.
void Fill(const std::string& directory) {
    FILE* out = fopen((directory + "/filler").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(512, 'x');
    while (fwrite(block.data(), 1, block.size(), out) == block.size() && fflush(out) == 0) {
    }
    fclose(out);
}

JournalEntry Claim(const std::string& id, size_t contentSize) {
    JournalEntry entry;
    entry.id = id;
    entry.name = id + ".xml";
    entry.backupPath = "/backup/" + entry.name;
    entry.content = std::string(contentSize, 'c');
    return entry;
}

// An append the full disk cut short leaves part of its record in the file:
// it is cut back before the next, which is read again as whole.
TEST(RequestJournalOnAFullDisk, AnAppendCutShortIsCutBackBeforeTheNext) {
    ScratchDir dir;
    SmallFileSystem disk(dir.path());
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(disk.error());
    }
    RequestJournal journal;
    ASSERT_EQ(journal.Open(dir.path()), 0);
    ASSERT_EQ(journal.Claim(Claim("a1", 100)), 0);
    Fill(dir.path());
    // Room for the start of this claim only: what the page holds.
    errno = 0;
    EXPECT_EQ(journal.Claim(Claim("b2", 64 * 1024)), -1);
    EXPECT_EQ(errno, ENOSPC);
    struct stat info {};
    ASSERT_EQ(stat((dir / kJournalFileName).c_str(), &info), 0);
    ASSERT_GT(info.st_size, 300) << "the claim was not cut short: the test shows nothing";

    unlink((dir / "filler").c_str());
    ASSERT_EQ(journal.Sent("a1"), 0);
    std::string bytes;
    ASSERT_EQ(FILE_ReadWhole(dir / kJournalFileName, bytes, kNoSizeLimit), 0);
    const std::vector<JournalEntry> entries = Quelmarin_ParseJournal(bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "a1");
    EXPECT_TRUE(entries[0].sent);
    EXPECT_EQ(journal.OpenRequests(), 1);
}

// The checkpoint's rewrite of a journal that keeps an open request is only a
// saving of room: when it cannot be made (no inode for its temporary file)
// the journal goes on taking records after what it holds.
TEST(RequestJournalOnAFullDisk, ARewriteThatCannotBeMadeStopsNothing) {
    ScratchDir dir;
    SmallFileSystem disk(dir.path(), "size=256k,nr_inodes=16");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(disk.error());
    }
    RequestJournal journal;
    ASSERT_EQ(journal.Open(dir.path()), 0);
    ASSERT_EQ(journal.Claim(Claim("x0", 100)), 0);  // left open: a response held, say
    ASSERT_EQ(journal.Claim(Claim("a1", 100)), 0);
    ASSERT_EQ(journal.Delivered("a1"), 0);
    int fillers = 0;
    for (;; ++fillers) {
        FILE* out = fopen((dir / ("filler" + std::to_string(fillers))).c_str(), "wb");
        if (out == nullptr) {
            break;
        }
        fclose(out);
    }
    ASSERT_GT(fillers, 0);
    journal.Checkpoint();  // cannot rewrite: no inode for the temporary file
    ASSERT_EQ(journal.Claim(Claim("b2", 100)), 0) << strerror(errno);
    std::string bytes;
    ASSERT_EQ(FILE_ReadWhole(dir / kJournalFileName, bytes, kNoSizeLimit), 0);
    const std::vector<JournalEntry> entries = Quelmarin_ParseJournal(bytes);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].id, "b2");
}

}  // namespace
