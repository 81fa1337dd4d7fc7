// A file kept open for the whole run, to which records are appended and made
// durable one at a time, and which is emptied when its records are no longer
// needed. It costs one write and one data sync per record instead of the
// temporary file, rename and directory syncs of a whole-file rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class JournalFile {
  public:
    JournalFile() = default;
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;
    ~JournalFile() { Close(); }

    // Creates `path` empty (emptying a file already there, unless `keep`) and
    // keeps it open; its directory entry is on disk before this returns. 0, or
    // -1 with errno.
    int Open(const std::string& path, bool keep = false);
    bool IsOpen() const { return handle_ != kClosed; }
    // Whether the open file was removed from its directory meanwhile: what
    // is written to it then reaches nobody.
    bool Removed() const;
    // Appends `data` and waits until it is on disk. 0, or -1 with errno.
    int AppendDurable(std::string_view data) { return Append(data) == 0 ? Sync() : -1; }
    // Appends `data` without waiting: the next Sync carries it.
    int Append(std::string_view data);
    // Waits until everything appended is on disk. 0, or -1 with errno.
    int Sync();
    // Cuts the file back to its first `size` bytes, without waiting for the
    // disk (the next Sync carries it). 0, or -1 with errno.
    int Truncate(uint64_t size);
    // Empties the file, without waiting for the disk. 0, or -1 with errno.
    int Clear() { return Truncate(0); }
    void Close();

  private:
    static constexpr intptr_t kClosed = -1;
    intptr_t handle_ = kClosed;  // a descriptor, or a Windows HANDLE
};

// Makes the content of the file `path` durable (it was written without a
// sync). 0, or -1 with errno.
int FILE_SyncFile(const std::string& path);
