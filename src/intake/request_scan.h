// The request files waiting in the input directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "intake/passed_over.h"

// The largest request file the client reads: far beyond any request a packet
// can carry, small enough to hold in memory.
inline constexpr size_t kMaxRequestFileSize = 16 * 1024 * 1024;

// A request file is named "*.xml", the suffix in any case.
bool Quelmarin_IsRequestFileName(const char* name);

// The names one listing of the input directory takes: every request file but
// those passed over and unchanged since. When the listing ends, the marks of
// names it did not meet are forgotten (their files are gone).
class RequestListing {
  public:
    explicit RequestListing(PassedOverFiles& passedOver) : passedOver_(passedOver) {}
    // Takes `name`, as `info` shows it, unless it was passed over and has
    // not changed since.
    void Consider(const char* name, const struct stat& info);
    // Takes `name` without a look: a regular file the scan has no mark for.
    void Take(const char* name) { names_.emplace_back(name); }
    // The names taken, in the order of the directory.
    std::vector<std::string> Finish();

  private:
    PassedOverFiles& passedOver_;
    std::vector<std::string> names_;
    std::vector<std::string> markedPresent_;
};

// Every request file of `directory` that `passedOver` does not skip, in the
// order of the directory; marks of files no longer there are forgotten.
// `withoutArchive` (Windows, may be null) keeps the names already logged as
// passed over for lacking the archive attribute. One twin per platform.
std::vector<std::string> Quelmarin_ReadRequestFiles(const std::string& directory,
                                                    PassedOverFiles& passedOver,
                                                    std::set<std::string>* withoutArchive);

// The first `count` request files of `directory` in byte order of their
// names: regular files named "*.xml" (the suffix in any case), less those
// `passedOver` skips. Marks of files no longer there are forgotten.
std::vector<std::string> Quelmarin_FirstRequestFiles(const std::string& directory, size_t count,
                                                     PassedOverFiles& passedOver);

// The request files waiting in RootPathIn, read from the directory once and
// handed out over several passes: with a backlog of thousands of files a
// read per pass would make the scans' cost grow with the square of it. The
// directory is read again whenever a name may have appeared in it (the watch
// says so, or cannot tell) or the list ran out, so that each pass still takes
// the first waiting names in byte order, as a fresh read would give them.
class PendingRequestFiles {
  public:
    // The first `count` request files of `directory`: regular files named
    // "*.xml" (the suffix in any case), less those `passedOver` skips, in byte
    // order of their names. `mayHaveNewNames` false lets it serve the names
    // kept from its last read, checking that each is still there.
    std::vector<std::string> Take(const std::string& directory, size_t count,
                                  PassedOverFiles& passedOver, bool mayHaveNewNames);
    // Puts back a name handed out whose file is still waiting.
    void GiveBack(const std::string& name);
    uint64_t Reads() const { return reads_; }

  private:
    void insert(const std::string& name);
    std::vector<std::string> names_;  // in descending byte order: the next name is last
    uint64_t reads_ = 0;
    // Windows: request files passed over for lacking the archive attribute,
    // each logged once by name while it lacks it.
    std::set<std::string> withoutArchive_;
};
