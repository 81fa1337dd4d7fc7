// Log stream state: one per process, as the whole client shares one log,
// and so do the threads of a multithreaded connection table: every entry
// point takes `guard` before it touches the state.
// Invariants: `stream` is null (closed), stdout, or a file opened for
// appending, unbuffered, whose name is kept in `path` for LOG_Reopen.
// `pending` holds whole lines not yet written to that file, in order; it is
// empty whenever the stream is not a file. With a size cap, `size` counts
// what the open file holds, and a file is only ever cut between two lines.
#include "log/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "log/console.h"
#include "log/event_log.h"
#include "log/local_time.h"
#include "log/log_file.h"

namespace {

// Failures (ERROR, WARNING and the levels below them) are written at once,
// with whatever was gathered before them.
constexpr int kLastImmediateLevel = 40;
// Written out when this much is gathered, whatever the request is doing.
constexpr size_t kPendingLimit = 64 * 1024;
// A rotation that failed (a kept file held by another program, say) is tried
// again this much later; the lines go on in the full file meanwhile.
constexpr std::chrono::minutes kRotateAgainAfter{1};

struct LogState {
    FILE* stream = nullptr;
    bool streamIsFile = false;
    std::string path;
    int min = 1;
    int max = 300;
    // The timestamp changes once a second; keep the last one formatted.
    time_t stampSecond = -1;
    char stamp[32] = {};
    std::string pending;
    // The size cap (0: none) and how many renamed files are kept.
    uint64_t maxSize = 0;
    int keep = 0;
    uint64_t size = 0;
    bool rotationFailing = false;
    std::chrono::steady_clock::time_point rotateAgainAt{};

    // One write of everything gathered; with a cap, one write per file.
    void WritePending() {
        if (!pending.empty() && stream != nullptr) {
            if (streamIsFile && maxSize > 0) {
                writeCapped();
            } else {
                writeOut(0, pending.size());
            }
        }
        pending.clear();
    }
    // A normal exit that skipped LOG_Close still writes what was gathered.
    ~LogState() { WritePending(); }

  private:
    void writeOut(size_t from, size_t to) {
        if (streamIsFile) {
            fwrite(pending.data() + from, 1, to - from, stream);
        } else {
            // The log on standard output reads like the client's other
            // console lines, in the console's own characters.
            LOG_ConsoleWrite(stream, std::string_view(pending).substr(from, to - from));
        }
        fflush(stream);
        size += to - from;
    }

    std::string kept(int number) const { return path + "." + std::to_string(number); }

    // The whole lines that fit under the cap go to the open file; the file
    // is rotated for the rest.
    void writeCapped() {
        size_t from = 0;
        while (from < pending.size()) {
            const uint64_t room = size < maxSize ? maxSize - size : 0;
            size_t cut = from;
            if (room >= pending.size() - from) {
                cut = pending.size();
            } else if (room > 0) {
                const size_t lineEnd = pending.rfind('\n', from + static_cast<size_t>(room) - 1);
                if (lineEnd != std::string::npos && lineEnd >= from) {
                    cut = lineEnd + 1;
                }
            }
            if (cut == from) {
                if (size > 0 && rotate()) {
                    continue;
                }
                // A line longer than the cap fills a new file by itself; when
                // the file cannot be rotated now, everything stays in it.
                cut = size == 0 ? pending.find('\n', from) + 1 : pending.size();
            }
            writeOut(from, cut);
            from = cut;
        }
    }

    // The kept files below the first free number shift up by one, the open
    // file becoming "<file>.1"; then a new file is opened under the name.
    // Only with every number taken does "<file>.<keep-1>" go over the oldest,
    // "<file>.<keep>": a rotation stopped half-way by a held file leaves a
    // free number, and the next try fills it instead of dropping another
    // file.
    bool rotate() {
        const auto now = std::chrono::steady_clock::now();
        if (rotationFailing && now < rotateAgainAt) {
            return false;
        }
        int free = 1;
        for (struct stat info{}; free < keep && stat(kept(free).c_str(), &info) == 0;) {
            ++free;
        }
        std::string failed;
        int error = 0;
        for (int number = free - 1; number >= 1 && failed.empty(); --number) {
            if (LOG_RenameFile(kept(number), kept(number + 1)) != 0 && errno != ENOENT) {
                error = errno;
                failed = kept(number);
            }
        }
        if (failed.empty() && LOG_RenameFile(path, kept(1)) != 0) {
            error = errno;
            failed = path;
        }
        FILE* fresh = nullptr;
        if (failed.empty()) {
            fresh = LOG_OpenFile(path);
            if (fresh == nullptr) {
                error = errno;
                failed = path;
                // The lines go on in the full file: under its own name again.
                LOG_RenameFile(kept(1), path);
            }
        }
        if (fresh == nullptr) {
            if (!rotationFailing && LOG_WARNING >= min && LOG_WARNING <= max) {
                const std::string line = std::string(stamp) + "\t" + LOG_LevelName(LOG_WARNING) +
                                         "\tQuelmarin_Log no se pudo rotar [" + failed +
                                         "]: " + LOG_FileErrorText(error) +
                                         "; se sigue escribiendo en [" + path +
                                         "] y se reintentara en un minuto\n";
                fwrite(line.data(), 1, line.size(), stream);
                size += line.size();
            }
            rotationFailing = true;
            rotateAgainAt = now + kRotateAgainAfter;
            return false;
        }
        setvbuf(fresh, nullptr, _IONBF, 0);
        fclose(stream);
        stream = fresh;
        size = LOG_FileSize(fresh);
        rotationFailing = false;
        return true;
    }
};

// Declared before `state`, so it outlives the last write at exit.
std::mutex guard;
LogState state;

bool enabled(int level) {
    return state.stream != nullptr && (level == 0 || (level >= state.min && level <= state.max));
}

void closeFile() {
    state.WritePending();
    if (state.stream != nullptr && state.streamIsFile) {
        fclose(state.stream);
    }
    state.stream = nullptr;
    state.streamIsFile = false;
}

}  // namespace

const char* LOG_LevelName(int level) {
    switch (level) {
        case 0:
            return "PANIC";
        case 4:
        case 5:
        case 10:
        case 15:
        case 17:
        case 20:
            return "ERROR";
        case 24:
        case 25:
        case 30:
        case 35:
        case 37:
        case 40:
            return "WARNING";
        case 44:
        case 45:
        case 50:
        case 55:
        case 57:
        case 60:
            return "INFO";
        case 64:
        case 65:
        case 70:
        case 75:
        case 77:
        case 80:
            return "DEBUG";
        default:
            return "";
    }
}

int LOG_Open(int min, int max, const char* spec) {
    const std::lock_guard lock(guard);
    std::string file;
    if (spec != nullptr && *spec != '\0') {
        const char* comma = strchr(spec, ',');
        if (comma == nullptr) {
            file = spec;
        } else {
            file.assign(spec, static_cast<size_t>(comma - spec));
            const char* second = strchr(comma + 1, ',');
            if (second != nullptr) {
                min = atoi(comma + 1);
                max = atoi(second + 1);
            }
        }
    }
    if (!file.empty()) {
        closeFile();
        state.path.clear();
        // Binary mode: the log is the same bytes on every platform, one line
        // feed per line, which Windows' own tools read as well.
        errno = 0;
        state.stream = LOG_OpenFile(file);
        if (state.stream == nullptr) {
            EVENT_Report(EventId::LogUnavailable, "[%s]: %s; the log goes to standard output",
                         file.c_str(), strerror(errno));
        }
        if (state.stream != nullptr) {
            // The lines are gathered here instead, and each block goes out
            // in one write.
            setvbuf(state.stream, nullptr, _IONBF, 0);
            state.streamIsFile = true;
            state.path = LOG_FileName(file);
            state.size = LOG_FileSize(state.stream);
            state.rotationFailing = false;
        }
    }
    if (state.stream == nullptr) {
        state.stream = stdout;
        state.streamIsFile = false;
    }
    state.min = min;
    state.max = max;
    return 0;
}

bool LOG_Enabled(int level) {
    const std::lock_guard lock(guard);
    return enabled(level);
}

namespace {

// One line of `level`, the lock held and the level enabled.
void writeLine(int level, const char* format, va_list args) {
    time_t now = time(nullptr);
    if (now != state.stampSecond) {
        struct tm local {};
        LOG_LocalTime(now, local);
        strftime(state.stamp, sizeof state.stamp, "%Y/%m/%d %H:%M:%S", &local);
        state.stampSecond = now;
    }

    char small[1024];
    std::string large;
    const char* message = "";
    if (*format != '\0') {
        va_list again;
        va_copy(again, args);
        int needed = vsnprintf(small, sizeof small, format, args);
        if (needed >= static_cast<int>(sizeof small)) {
            large.resize(static_cast<size_t>(needed) + 1);
            vsnprintf(large.data(), large.size(), format, again);
            large.resize(static_cast<size_t>(needed));
            message = large.c_str();
        } else if (needed >= 0) {
            message = small;
        }
        va_end(again);
    }
    state.pending.append(state.stamp).append(1, '\t').append(LOG_LevelName(level));
    state.pending.append(1, '\t').append(message).append(1, '\n');
    // Standard output is shared with the console lines: written at once, so
    // that the two keep their order.
    if (!state.streamIsFile || level <= kLastImmediateLevel ||
        state.pending.size() >= kPendingLimit) {
        state.WritePending();
    }
}

}  // namespace

void LOG_Write(int level, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    const std::lock_guard lock(guard);
    if (!enabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    writeLine(level, format, args);
    va_end(args);
}

void LOG_WriteToFileOnly(int level, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    const std::lock_guard lock(guard);
    if (!enabled(level) || !state.streamIsFile) {
        return;
    }
    va_list args;
    va_start(args, format);
    writeLine(level, format, args);
    va_end(args);
}

void LOG_Flush() {
    const std::lock_guard lock(guard);
    state.WritePending();
}

void LOG_Close() {
    const std::lock_guard lock(guard);
    closeFile();
    state.path.clear();
    state.min = 0;
    state.max = 0;
    state.maxSize = 0;
    state.keep = 0;
}

void LOG_SetSizeLimit(uint64_t maxBytes, int keep) {
    const std::lock_guard lock(guard);
    state.maxSize = keep > 0 ? maxBytes : 0;
    state.keep = keep;
    state.rotationFailing = false;
}

bool LOG_Reopen() {
    const std::lock_guard lock(guard);
    if (!state.streamIsFile || state.path.empty()) {
        return false;
    }
    // What was gathered belongs to the old file.
    state.WritePending();
    FILE* fresh = LOG_OpenFile(state.path);
    if (fresh == nullptr && LOG_FileDeletePending(state.path)) {
        // A deleted file held open only by this process goes when it is
        // closed, and the name is free then; lines written to it would be
        // lost anyway. When another process holds it too, the log goes to
        // standard output as for any log file that cannot be opened.
        fclose(state.stream);
        state.stream = LOG_OpenFile(state.path);
        if (state.stream == nullptr) {
            EVENT_Report(EventId::LogUnavailable,
                         "[%s] was deleted and is still held open; the log goes to standard "
                         "output",
                         state.path.c_str());
            state.stream = stdout;
            state.streamIsFile = false;
            return false;
        }
        setvbuf(state.stream, nullptr, _IONBF, 0);
        state.size = LOG_FileSize(state.stream);
        return true;
    }
    if (fresh == nullptr) {
        return false;  // keep writing to the old file rather than losing lines
    }
    setvbuf(fresh, nullptr, _IONBF, 0);
    fclose(state.stream);
    state.stream = fresh;
    state.size = LOG_FileSize(fresh);
    return true;
}

bool LOG_Rotated() {
    const std::lock_guard lock(guard);
    return state.streamIsFile && !state.path.empty() && LOG_FileMoved(state.stream, state.path);
}
