// The request files the scan leaves alone for a while, and why.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Request files the scan leaves alone for a while, each with a mark of its
// own kind:
//  - Unusable: read and found unusable (not XML, wrong root, a "|" in a
//    value, too long) or not yet whole: skipped until its size or
//    modification time changes, so that one bad file does not hold back the
//    files behind it; set aside after --set-aside-after.
//  - Locked: could not be opened or read for the moment (a lock, a sharing
//    violation, a permission): tried again once its back-off runs out, and
//    never set aside for that alone.
//  - Answered: answered, but could not be deleted: skipped until it changes,
//    never sent again, never set aside.
// Every mark has a back-off, one second growing to kLookAgainBound
// (kRetryLockedBound for a locked file, expected to be released soon), after
// which the loop looks at the file again even when the directory watch does
// not report its changes (a write under -w 1, say).
class PassedOverFiles {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Reason { Unusable, Locked, Answered };
    static constexpr std::chrono::milliseconds kLookAgainFirst{1000};
    static constexpr std::chrono::milliseconds kLookAgainBound{8000};
    static constexpr std::chrono::milliseconds kRetryLockedBound{2000};

    // Marks `name` in `directory` unusable as it is now, at `now`. A file
    // marked again unchanged keeps the time of its first mark. false when it
    // cannot be read.
    bool Mark(const std::string& directory, const std::string& name,
              TimePoint now = std::chrono::steady_clock::now());
    // Marks `name` for `reason`, as `info` showed it before it was read.
    // Returns true when the file had no mark of this reason before.
    bool Mark(const std::string& name, const struct stat& info, Reason reason,
              TimePoint now = std::chrono::steady_clock::now());
    // True when `name` is to be left alone now: marked, and unchanged since
    // (`info`), and for a locked file, its back-off not yet run out. A mark
    // whose file changed is forgotten, but for a locked file's.
    bool Skips(const std::string& name, const struct stat& info,
               TimePoint now = std::chrono::steady_clock::now());
    bool IsMarked(const std::string& name) const { return marks_.count(name) != 0; }
    std::optional<Reason> ReasonOf(const std::string& name) const;
    std::vector<std::string> MarkedNames() const;
    // Forgets the marks of every name not in `present` (files gone).
    void KeepOnly(const std::vector<std::string>& present);
    size_t Size() const { return marks_.size(); }
    // The names marked `reason` since at or before `cutoff`.
    std::vector<std::string> MarkedBefore(TimePoint cutoff, Reason reason = Reason::Unusable) const;
    // The locked files held since at or before `cutoff` and not yet reported
    // so; each is returned once.
    std::vector<std::string> TakeLongLocked(TimePoint cutoff);
    // When the loop should look at the marked files again at the latest:
    // marks whose back-off ran out get the next, longer one. None without marks.
    std::optional<TimePoint> NextLook(TimePoint now = std::chrono::steady_clock::now());
    void Forget(const std::string& name) { marks_.erase(name); }
    // True the first time `name` is given: for a file reported once and
    // then left alone (a name the scan cannot take at all).
    bool ReportOnce(const std::string& name) { return reported_.insert(name).second; }

  private:
    struct Stamp {
        off_t size;
        struct timespec modified;
        TimePoint since;
        Reason reason;
        std::chrono::milliseconds backOff;
        TimePoint lookAt;
        bool reportedLong = false;
    };
    static bool unchanged(const Stamp& stamp, const struct stat& info);
    static void backOff(Stamp& stamp, TimePoint now);
    std::map<std::string, Stamp> marks_;
    std::set<std::string> reported_;
};
