// The list of answered request files that could not be deleted, and how the
// client uses it: loaded into the scan's marks at start-up, written when a
// file is answered but stays, trimmed when such a file goes or changes.
#include "intake/answered_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "file/durable.h"
#include "file/error_text.h"
#include "file/file.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "intake/request_scan.h"
#include "log/log.h"

namespace {

std::string listPath(const std::string& workingDirectory) {
    return FILE_JoinPath({workingDirectory, kAnsweredListName});
}

// Reads the whole field `text` as a number of type T in `base`.
template <typename T>
bool number(std::string_view text, T& value, int base = 10) {
    if (text.empty() || text.front() == '+') {
        return false;
    }
    // from_chars skips no white space and stops at the first character that is not a digit, so
    // "1x" parses as 1 without an error and only the test against the end of the field refuses it.
    // A value too large for T comes back as an error.
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value, base);
    return error == std::errc() && at == end;
}

// One line (without its line end) as an entry; false when it does not read
// as one.
bool parseLine(std::string_view line, AnsweredFile& entry) {
    // Five fields need exactly four tabs: one must follow fields 0 to 3 and none may follow field
    // 4. "a.xml\t10\t20\t30" fails at i = 3, where a tab is due and the line ends; a sixth field
    // fails at i = 4, where a tab is still found.
    std::string_view fields[5];
    for (size_t i = 0; i < 5; ++i) {
        const size_t tab = line.find('\t');
        if ((tab == std::string_view::npos) != (i == 4)) {
            return false;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(i == 4 ? line.size() : tab + 1);
    }
    entry.Name = std::string(fields[0]);
    // The checks run left to right and fill the entry as they go, so after a false result it may
    // be half filled and has to be thrown away.
    return FILE_IsPlainName(entry.Name) && number(fields[1], entry.Size) && entry.Size >= 0 &&
           number(fields[2], entry.ModifiedSeconds) &&
           number(fields[3], entry.ModifiedNanoseconds) && entry.ModifiedNanoseconds >= 0 &&
           entry.ModifiedNanoseconds < 1000000000 && fields[4].size() == 16 &&
           number(fields[4], entry.Hash, 16);
}

std::string lineOf(const AnsweredFile& entry) {
    // The longest text fits: three numbers of up to 20 characters, 16 hex digits, four tabs, the
    // line end and the final zero make 82 bytes. The hash is padded with zeros because parseLine
    // insists on 16 digits; 7 is written as 0000000000000007.
    char numbers[96];
    snprintf(numbers, sizeof numbers, "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%016" PRIx64 "\n",
             entry.Size, entry.ModifiedSeconds, entry.ModifiedNanoseconds, entry.Hash);
    return entry.Name + numbers;
}

// A tab inside a name would shift the fields after it and a line feed would split the entry into
// two lines, so such names are refused before they reach the list.
bool nameFits(const std::string& name) {
    return FILE_IsPlainName(name) && name.find_first_of("\t\r\n") == std::string::npos;
}

// A failure to write the list: the marks of this run still hold.
void logWriteFailure(const char* function, const std::string& workingDirectory) {
    // Reads errno, so it has to be called straight after the failed write, before another call can
    // replace the value.
    LOG_Write(LOG_ERROR, "%s grabando archivo [%s]: %s", function,
              listPath(workingDirectory).c_str(), FILE_ErrorText(errno));
}

}  // namespace

// The result is kept on disk between runs: with any change to the constants or to the order of the
// steps, files already listed would compare as changed and be taken as new requests. Overflow
// wraps modulo 2^64, as the algorithm expects.
uint64_t Quelmarin_ContentHash(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Taken as unsigned so that a byte such as 0xE9 enters as 233; as a signed char it would be
    // sign-extended and alter the upper bits too.
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    return hash;
}

AnsweredFile Quelmarin_AnsweredFileOf(const std::string& name, const struct stat& info,
                                      std::string_view bytes) {
    // `info` and `bytes` have to describe the same version of the file, since
    // Quelmarin_CheckAnswered later compares size, time and hash, and a single difference makes
    // the file count as changed.
    const struct timespec modified = FILE_ModifiedTime(info);
    return AnsweredFile{name, static_cast<int64_t>(info.st_size),
                        static_cast<int64_t>(modified.tv_sec),
                        static_cast<int64_t>(modified.tv_nsec), Quelmarin_ContentHash(bytes)};
}

std::vector<AnsweredFile> Quelmarin_ReadAnswered(const std::string& workingDirectory,
                                                 size_t* damaged) {
    if (damaged != nullptr) {
        *damaged = 0;
    }
    std::string content;
    // A list that cannot be read gives no entries and no damaged lines, so
    // Quelmarin_LoadAnsweredFiles sees nothing to drop and does not rewrite it.
    if (FILE_ReadWhole(listPath(workingDirectory), content, kMaxRequestFileSize) != 0) {
        return {};
    }
    std::vector<AnsweredFile> entries;
    std::string_view rest = content;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Steps over the line end as well; without one, everything left was the last line and the
        // loop ends here.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        AnsweredFile entry;
        // A last line without its line end was cut short by a crash.
        if (end != std::string_view::npos && parseLine(line, entry)) {
            entries.push_back(std::move(entry));
        } else if (damaged != nullptr) {
            ++*damaged;
        }
    }
    return entries;
}

int Quelmarin_WriteAnswered(const std::string& workingDirectory,
                            const std::vector<AnsweredFile>& entries) {
    const std::string path = listPath(workingDirectory);
    if (entries.empty()) {
        // A list file that is already absent is the wanted result, so ENOENT counts as success.
        return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    }
    // The whole text is built before the file is touched: one unfit name refuses the entire list
    // and leaves the one on disk as it was.
    std::string content;
    for (const AnsweredFile& entry : entries) {
        if (!nameFits(entry.Name)) {
            errno = EINVAL;
            return -1;
        }
        content += lineOf(entry);
    }
    return FILE_WriteWhole(path, content);
}

int Quelmarin_RecordAnswered(const std::string& workingDirectory,
                             std::vector<AnsweredFile>& entries, const AnsweredFile& entry) {
    if (!nameFits(entry.Name)) {
        errno = EINVAL;
        return -1;
    }
    // Works on a copy that replaces `entries` only after the write succeeded, so a failure leaves
    // the caller's list matching its earlier state. The new entry goes last: recording a again in
    // [a, b] gives [b, a].
    std::vector<AnsweredFile> updated;
    for (const AnsweredFile& other : entries) {
        if (other.Name != entry.Name) {
            updated.push_back(other);
        }
    }
    updated.push_back(entry);
    if (Quelmarin_WriteAnswered(workingDirectory, updated) != 0) {
        return -1;
    }
    entries = std::move(updated);
    return 0;
}

AnsweredFileState Quelmarin_CheckAnswered(const std::string& inputDirectory,
                                          const AnsweredFile& entry, struct stat& info) {
    const std::string path = FILE_JoinPath({inputDirectory, entry.Name});
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? AnsweredFileState::Gone
                                                   : AnsweredFileState::Unreadable;
    }
    // stat follows symbolic links, so this judges the target. A directory or other special file
    // under the name is not the answered request, and its entry can go.
    if (!S_ISREG(info.st_mode)) {
        return AnsweredFileState::Gone;
    }
    // Size and time are compared first, so the content is read only when both still match.
    const struct timespec modified = FILE_ModifiedTime(info);
    if (static_cast<int64_t>(info.st_size) != entry.Size ||
        static_cast<int64_t>(modified.tv_sec) != entry.ModifiedSeconds ||
        static_cast<int64_t>(modified.tv_nsec) != entry.ModifiedNanoseconds) {
        return AnsweredFileState::Changed;
    }
    std::string bytes;
    if (FILE_ReadWhole(path, bytes, kMaxRequestFileSize) != 0) {
        // The file can still go or be replaced between the stat and the read, hence a second look
        // at errno.
        switch (errno) {
            case ENOENT:
                return AnsweredFileState::Gone;
            case EFBIG:
                return AnsweredFileState::Changed;
            default:
                return AnsweredFileState::Unreadable;
        }
    }
    // Catches a rewrite that kept size and time, such as one digit replaced by another and the old
    // modification time restored.
    return Quelmarin_ContentHash(bytes) == entry.Hash ? AnsweredFileState::Same
                                                      : AnsweredFileState::Changed;
}

void Quelmarin_LoadAnsweredFiles(const std::string& workDir, const std::string& inputDirectory,
                                 std::vector<AnsweredFile>& answered, PassedOverFiles& passedOver) {
    size_t damaged = 0;
    const std::vector<AnsweredFile> entries = Quelmarin_ReadAnswered(workDir, &damaged);
    if (damaged != 0) {
        LOG_Write(LOG_WARNING, "Quelmarin_Main lineas ilegibles descartadas de [%s]: %zu",
                  listPath(workDir).c_str(), damaged);
    }
    // Receives exactly the entries marked in the loop. The two must stay in step, because
    // Quelmarin_ForgetUnmarkedAnswered drops an entry that has no Answered mark.
    std::vector<AnsweredFile> kept;
    for (const AnsweredFile& entry : entries) {
        const std::string path = FILE_JoinPath({inputDirectory, entry.Name});
        struct stat info = {};
        switch (Quelmarin_CheckAnswered(inputDirectory, entry, info)) {
            case AnsweredFileState::Same:
            case AnsweredFileState::Unreadable:
                // Unreadable for now: left alone too rather than sent twice.
                passedOver.Mark(entry.Name, info, PassedOverFiles::Reason::Answered);
                kept.push_back(entry);
                LOG_Write(LOG_WARNING,
                          "Quelmarin_Main archivo [%s] ya respondido y no se pudo borrar: se deja "
                          "sin enviar; borrelo a mano",
                          path.c_str());
                break;
            case AnsweredFileState::Changed:
                LOG_Write(LOG_INFO,
                          "Quelmarin_Main archivo [%s] cambio desde que fue respondido; se toma "
                          "como una receta nueva",
                          path.c_str());
                break;
            case AnsweredFileState::Gone:
                break;
        }
    }
    // Rewrites only when something is to leave the list. Damaged lines need their own test because
    // they never became entries: two good lines and a damaged one give 2 kept of 2.
    if ((damaged != 0 || kept.size() != entries.size()) &&
        Quelmarin_WriteAnswered(workDir, kept) != 0) {
        logWriteFailure("Quelmarin_Main", workDir);
    }
    // Taken over even when the write failed; the stale lines on disk are then checked again at the
    // next start.
    answered = std::move(kept);
}

void Quelmarin_KeepAnsweredFile(const std::string& workDir, std::vector<AnsweredFile>& answered,
                                const std::string& name, const struct stat& info,
                                std::string_view bytes) {
    // Sets no mark itself: unless the name also carries an Answered mark in PassedOverFiles, the
    // next Quelmarin_ForgetUnmarkedAnswered removes the entry again.
    if (Quelmarin_RecordAnswered(workDir, answered, Quelmarin_AnsweredFileOf(name, info, bytes)) !=
        0) {
        logWriteFailure("Quelmarin_Process", workDir);
    }
}

void Quelmarin_ForgetUnmarkedAnswered(const std::string& workDir,
                                      std::vector<AnsweredFile>& entries,
                                      const PassedOverFiles& passedOver) {
    // ReasonOf gives an empty optional for a name without a mark, which also differs from
    // Answered; so both a lost mark and one with another reason count as unmarked.
    const auto unmarked = [&](const AnsweredFile& entry) {
        return passedOver.ReasonOf(entry.Name) != PassedOverFiles::Reason::Answered;
    };
    // Leaves the disk alone when nothing changed. When the last entry goes, the write below
    // deletes the list file.
    if (std::none_of(entries.begin(), entries.end(), unmarked)) {
        return;
    }
    // Forgotten here whatever the write does: the next start checks the
    // entries left against their files anyway.
    entries.erase(std::remove_if(entries.begin(), entries.end(), unmarked), entries.end());
    if (Quelmarin_WriteAnswered(workDir, entries) != 0) {
        logWriteFailure("Quelmarin_Process", workDir);
    }
}
