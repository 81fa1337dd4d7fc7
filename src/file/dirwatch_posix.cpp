// The directory watch on inotify: one watch per process, over a directory and
// its whole subtree.
//
// Invariants: `watch.fd` is an inotify descriptor (non-blocking) or -1 when
// there is no valid watch; `watch.directories` maps every live watch
// descriptor to the directory it covers. inotify watches one directory per
// descriptor, so a subdirectory that appears (created or moved in) gets its
// own watch as soon as its event is read. The kernel queues events while the
// caller is busy between two waits; a wait first drains what is queued, so
// such changes end it at once, and one burst of events gives one wake-up.
// FILE_DirTakeNewNames drains too: the changes it reads stay pending in
// `watch.changed` for the next wait, and names that appeared (created or
// moved in, whatever the filter) in `watch.namesAppeared` until it is asked.
// A watch whose top directory is gone can no longer tell (`watch.blind`):
// deleted, moved away or unmounted, it is lost, and the next wait says so
// (-1, FILE_DirLastError naming the cause) so that the caller can watch the
// directory of that name again once there is one.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "file/file.h"
#include "log/log.h"

namespace {

struct Watch {
    int fd = -1;
    std::string root;
    uint32_t changeEvents = 0;  // events that end a wait
    uint32_t kernelEvents = 0;  // what is asked of the kernel: also what keeps the tree covered
    std::unordered_map<int, std::string> directories;
    int rootWd = -1;
    bool changed = false;               // a change read but not yet reported by a wait
    bool namesAppeared = false;         // a name appeared since FILE_DirTakeNewNames last asked
    bool blind = false;                 // the top directory's watch is gone
    const char* lostBecause = nullptr;  // why, once it is gone
};

Watch watch;
std::string lastError;
bool haveWaitMask = false;
sigset_t waitMask;

uint32_t changeEventsFor(uint32_t filter) {
    uint32_t events = 0;
    if ((filter & kWatchFileName) != 0) {
        events |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    }
    if ((filter & kWatchLastWrite) != 0) {
        events |= IN_MODIFY | IN_CLOSE_WRITE;
    }
    if ((filter & kWatchAttributes) != 0) {
        events |= IN_ATTRIB;
    }
    return events;
}

void closeWatch() {
    if (watch.fd >= 0) {
        close(watch.fd);
    }
    watch = Watch{};
}

// Watches `top` and every directory below it. Returns -1 (errno set) when
// `top` itself cannot be watched; subdirectories that vanish meanwhile are
// skipped. `foundEntries` tells whether any directory held anything: for a
// directory that just appeared, that content was made after the watch began
// and its events were never seen.
int watchTree(const std::string& top, bool& foundEntries) {
    std::vector<std::string> pending{top};
    bool isTop = true;
    while (!pending.empty()) {
        std::string directory = std::move(pending.back());
        pending.pop_back();
        // The top directory's own deletion or move is asked for: the watch
        // then no longer covers the directory of that name.
        uint32_t mask = watch.kernelEvents | IN_ONLYDIR |
                        (isTop ? IN_DELETE_SELF | IN_MOVE_SELF : IN_DONT_FOLLOW);
        int wd = inotify_add_watch(watch.fd, directory.c_str(), mask);
        if (wd < 0) {
            if (isTop) {
                return -1;
            }
            continue;
        }
        if (isTop) {
            watch.rootWd = wd;
        }
        isTop = false;
        watch.directories[wd] = directory;
        DIR* listing = opendir(directory.c_str());
        if (listing == nullptr) {
            continue;
        }
        while (const dirent* entry = readdir(listing)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            foundEntries = true;
            std::string child = directory + kPathSeparator + entry->d_name;
            bool isDirectory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info;
                isDirectory = lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (isDirectory) {
                pending.push_back(std::move(child));
            }
        }
        closedir(listing);
    }
    return 0;
}

// Reads every queued event into `watch.changed` and `watch.namesAppeared`.
// 0, or -1 when reading failed.
int drainEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        ssize_t got = read(watch.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            return -1;
        }
        if (got == 0) {
            return 0;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // Events were lost, new subdirectories and new names among them perhaps.
                watch.changed = true;
                watch.namesAppeared = true;
                bool ignored = false;
                watchTree(watch.root, ignored);
                continue;
            }
            if (event->wd == watch.rootWd &&
                (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
                watch.blind = true;
                if (watch.lostBecause == nullptr) {
                    watch.lostBecause = (event->mask & IN_DELETE_SELF) != 0 ? "directory deleted"
                                        : (event->mask & IN_MOVE_SELF) != 0 ? "directory moved"
                                        : (event->mask & IN_UNMOUNT) != 0 ? "file system unmounted"
                                                                          : "watch removed";
                }
            }
            if ((event->mask & IN_IGNORED) != 0) {
                watch.directories.erase(event->wd);
                continue;
            }
            if ((event->mask & watch.changeEvents) != 0) {
                watch.changed = true;
            }
            if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                watch.namesAppeared = true;
            }
            if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                event->len > 0) {
                auto parent = watch.directories.find(event->wd);
                if (parent != watch.directories.end()) {
                    bool foundEntries = false;
                    watchTree(parent->second + kPathSeparator + event->name, foundEntries);
                    if (foundEntries) {
                        watch.changed = true;
                        watch.namesAppeared = true;
                    }
                }
            }
        }
    }
}

// Waits on the watch for a change, the time-out or a signal.
int waitForChange(int32_t timeoutMs, const char* okLine, const char* failedLine) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (drainEvents() < 0) {
            lastError = strerror(errno);
            LOG_Write(LOG_WATCH_ERROR, "%s", failedLine);
            return -1;
        }
        if (watch.lostBecause != nullptr) {
            // What changed before it went still counts: the scan that follows
            // sees it, as it sees what the directory of that name holds.
            lastError = watch.lostBecause;
            LOG_Write(LOG_WATCH_ERROR, "%s [%s]", failedLine, lastError.c_str());
            closeWatch();
            return -1;
        }
        if (watch.changed) {
            watch.changed = false;
            // A wake-up, not a fault, though written at the watch's error
            // level as the log's readers know it: kept out of the console
            // and the journal, where a monitor would take it for one.
            LOG_WriteToFileOnly(LOG_WATCH_ERROR, "%s", okLine);
            return 0;
        }
        // Written out before the deadline is looked at: a wait whose time
        // ran out while the watch was being set up still counts as a wait.
        LOG_Flush();
        timespec left{};
        if (limited) {
            auto remaining = deadline - Clock::now();
            if (remaining <= Clock::duration::zero()) {
                return 0;
            }
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        pollfd descriptor{watch.fd, POLLIN, 0};
        int ready =
            ppoll(&descriptor, 1, limited ? &left : nullptr, haveWaitMask ? &waitMask : nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                return 0;  // the caller looks at what the signal asked for
            }
            lastError = strerror(errno);
            LOG_Write(LOG_WATCH_ERROR, "%s", failedLine);
            return -1;
        }
        if (ready == 0) {
            return 0;
        }
    }
}

}  // namespace

void FILE_DirSetWaitMask(const sigset_t* mask) {
    haveWaitMask = mask != nullptr;
    if (haveWaitMask) {
        waitMask = *mask;
    }
}

int FILE_DirWaitFirst(const char* directory, int32_t timeoutMs, uint32_t filter) {
    LOG_Write(LOG_WATCH_DEBUG, "FILE_DirWaitfirst Entry TimeOut=[%d]", timeoutMs);
    closeWatch();
    int result = -1;
    int error = 0;
    uint32_t changeEvents = changeEventsFor(filter);
    if (directory == nullptr || changeEvents == 0) {
        error = EINVAL;
    } else {
        watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch.fd < 0) {
            error = errno;
        } else {
            watch.root = directory;
            watch.changeEvents = changeEvents;
            // Creations and moves in are always asked for: they bring new
            // subdirectories under the watch even when they are no change.
            watch.kernelEvents = changeEvents | IN_CREATE | IN_MOVED_TO;
            bool ignored = false;
            if (watchTree(watch.root, ignored) < 0) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        closeWatch();
        lastError = strerror(error);
        LOG_Write(LOG_WATCH_ERROR, "FILE_DirWaitFirst FindFirstChangeNotification Error [%s]", strerror(error));
    } else {
        result = waitForChange(timeoutMs, "FILE_DirWaitFirst WaitForSingleObject OK",
                               "FILE_DirWaitFirst WaitForSingleObject WAIT_FAILED");
    }
    LOG_Write(LOG_WATCH_DEBUG, "FILE_DirWaitFirst Exit RetVal=[%d]", result);
    return result;
}

int FILE_DirWaitNext(int32_t timeoutMs) {
    if (watch.fd < 0) {
        lastError = "no watch";
        return -1;
    }
    return waitForChange(timeoutMs, "FILE_DirWaitNext WaitForSingleObject OK",
                         "FILE_DirWaitNext WaitForSingleObject WAIT_FAILED");
}

int FILE_DirTakeNewNames() {
    if (watch.fd < 0 || drainEvents() < 0 || watch.blind) {
        return -1;
    }
    bool appeared = watch.namesAppeared;
    watch.namesAppeared = false;
    return appeared ? 1 : 0;
}

const char* FILE_DirLastError() {
    return lastError.c_str();
}

int FILE_DirClose() {
    if (watch.fd < 0) {
        return 0;
    }
    closeWatch();
    return 1;
}
