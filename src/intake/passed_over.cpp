/*
 * Remembers by name the files to be left alone, each with the reason, the size and time it had
 * when marked, and the moment to look at it again. Mark adds or renews a stamp, Skips compares it
 * with the file as it is now, and NextLook tells when the next look is due. All share the one map,
 * and Skips and NextLook change it too, so the order of calls matters.
 */
#include "intake/passed_over.h"

#include <algorithm>

#include "file/file.h"
#include "file/unique_files.h"

bool PassedOverFiles::unchanged(const Stamp& stamp, const struct stat& info) {
    const struct timespec modified = FILE_ModifiedTime(info);
    return stamp.size == info.st_size && stamp.modified.tv_sec == modified.tv_sec &&
           stamp.modified.tv_nsec == modified.tv_nsec;
}

void PassedOverFiles::backOff(Stamp& stamp, TimePoint now) {
    const auto bound = stamp.reason == Reason::Locked ? kRetryLockedBound : kLookAgainBound;
    // Doubles the wait up to the bound: under a bound of 5, a wait of 2 becomes 4 and then 5.
    stamp.backOff = std::min(stamp.backOff * 2, bound);
    stamp.lookAt = now + stamp.backOff;
}

bool PassedOverFiles::Mark(const std::string& directory, const std::string& name, TimePoint now) {
    struct stat info;
    if (stat(FILE_JoinPath({directory, name}).c_str(), &info) != 0) {
        return false;
    }
    // The result of this call is dropped: true here means that the file could be examined, not
    // that the mark is new.
    Mark(name, info, Reason::Unusable, now);
    return true;
}

bool PassedOverFiles::Mark(const std::string& name, const struct stat& info, Reason reason,
                           TimePoint now) {
    auto mark = marks_.find(name);
    if (mark != marks_.end() && mark->second.reason == reason) {
        Stamp& stamp = mark->second;
        if (reason == Reason::Locked) {
            // Still locked: the next try comes later, up to the bound.
            backOff(stamp, now);
            // Follows the file's new size and time but leaves `since` alone, so TakeLongLocked
            // counts from the first lock.
            stamp.size = info.st_size;
            stamp.modified = FILE_ModifiedTime(info);
            return false;
        }
        if (unchanged(stamp, info)) {
            return false;  // it keeps the time of its first mark
        }
    }
    // A first mark, another reason or a changed file starts afresh, with a new `since` and the
    // shortest wait.
    marks_[name] = Stamp{info.st_size, FILE_ModifiedTime(info), now,
                         reason,       kLookAgainFirst,         now + kLookAgainFirst};
    return true;
}

std::optional<PassedOverFiles::Reason> PassedOverFiles::ReasonOf(const std::string& name) const {
    auto mark = marks_.find(name);
    if (mark == marks_.end()) {
        return std::nullopt;
    }
    return mark->second.reason;
}

std::vector<std::string> PassedOverFiles::MarkedBefore(TimePoint cutoff, Reason reason) const {
    std::vector<std::string> names;
    for (const auto& [name, stamp] : marks_) {
        if (stamp.reason == reason && stamp.since <= cutoff) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> PassedOverFiles::TakeLongLocked(TimePoint cutoff) {
    std::vector<std::string> names;
    for (auto& [name, stamp] : marks_) {
        if (stamp.reason == Reason::Locked && stamp.since <= cutoff && !stamp.reportedLong) {
            // Makes sure a later call does not return the same stamp again.
            stamp.reportedLong = true;
            names.push_back(name);
        }
    }
    return names;
}

std::optional<PassedOverFiles::TimePoint> PassedOverFiles::NextLook(TimePoint now) {
    std::optional<TimePoint> next;
    for (auto& [name, stamp] : marks_) {
        // Moves looks already due past `now`. Ask Skips first in each round: a due locked file
        // postponed here would be skipped again.
        if (stamp.lookAt <= now) {
            backOff(stamp, now);
        }
        if (!next || stamp.lookAt < *next) {
            next = stamp.lookAt;
        }
    }
    return next;
}

bool PassedOverFiles::Skips(const std::string& name, const struct stat& info, TimePoint now) {
    auto mark = marks_.find(name);
    if (mark == marks_.end()) {
        return false;
    }
    const Stamp& stamp = mark->second;
    if (stamp.reason == Reason::Locked) {
        // Kept while it is tried again, so that it is reported only once.
        return unchanged(stamp, info) && now < stamp.lookAt;
    }
    if (unchanged(stamp, info)) {
        return true;
    }
    // The changed file counts as new from here on; for an answered one, this lets
    // Quelmarin_ForgetUnmarkedAnswered drop its entry.
    marks_.erase(mark);
    return false;
}

std::vector<std::string> PassedOverFiles::MarkedNames() const {
    std::vector<std::string> names;
    names.reserve(marks_.size());
    for (const auto& mark : marks_) {
        names.push_back(mark.first);
    }
    return names;
}

void PassedOverFiles::KeepOnly(const std::vector<std::string>& present) {
    // Stamps are copied whole, so waits carry on; an empty `present` clears every mark.
    std::map<std::string, Stamp> kept;
    for (const std::string& name : present) {
        auto mark = marks_.find(name);
        if (mark != marks_.end()) {
            kept.insert(*mark);
        }
    }
    marks_ = std::move(kept);
}
