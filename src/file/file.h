// Paths and the directory watch.
//
// FILE_BuildPath joins components with the separator of the platform ("\\"
// on Windows, "/" elsewhere): the first component is appended as it is, and
// before each further one a separator is appended unless the destination
// already ends with one ("/" counts as one on Windows too). It appends to
// what the destination holds, so callers clear it first.
//
// The directory watch keeps one watch at a time: FILE_DirWaitFirst starts it
// and waits, FILE_DirWaitNext waits again on it, FILE_DirClose ends it.
// Changes made between two waits are not lost: the next wait returns at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline constexpr bool FILE_IsSeparator(char c) {
    return c == '/' || c == kPathSeparator;
}

// The line end of the platform's text files: the files the client writes
// for itself (queue, numbering, configuration) end their lines with it, and
// its readers accept either.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Change filter bits, as the waits take them.
inline constexpr uint32_t kWatchFileName = 0x1;
inline constexpr uint32_t kWatchAttributes = 0x4;
inline constexpr uint32_t kWatchLastWrite = 0x10;

// Appends the null-terminated list of components to `dest` (of `size`
// bytes). Returns 0, or -1 when the result would not fit (dest unchanged).
int FILE_BuildPath(char* dest, size_t size, const char* first, ...) __attribute__((sentinel));

// The same join, into a string.
std::string FILE_JoinPath(std::initializer_list<std::string_view> components);

// The longest path and the longest single name the platform's file calls
// take (without the terminating zero): MAX_PATH on Windows, where the client
// uses no long-path prefix; PATH_MAX and NAME_MAX elsewhere.
#ifdef _WIN32
inline constexpr size_t kMaxPathLength = 259;
#else
inline constexpr size_t kMaxPathLength = 4095;
#endif
inline constexpr size_t kMaxNameLength = 255;

// Whether a file can be made under `path`: no longer than kMaxPathLength,
// and no name in it longer than kMaxNameLength.
bool FILE_PathFits(std::string_view path);

// `directory` as an operator can find it again: absolute, without "." and
// "..", without a trailing separator (a drive root keeps its own). As given
// when it cannot be made absolute.
std::string FILE_DisplayPath(const std::string& directory);

// Starts watching `directory` and its whole subtree (subdirectories created
// later included) for the changes `filter` selects, and waits for the first.
// 0 after a change, when the time-out ran out, or when a signal interrupted
// the wait; -1 on failure. A negative time-out waits without limit.
int FILE_DirWaitFirst(const char* directory, int32_t timeoutMs, uint32_t filter);
// Waits again on the watch FILE_DirWaitFirst started; changes made since the
// last wait end it at once. -1 without a watch, and -1 when the watch is lost
// (its directory deleted, moved away or unmounted, or the notification
// failing): the watch is then closed, and only a new FILE_DirWaitFirst
// watches the directory of that name again.
int FILE_DirWaitNext(int32_t timeoutMs);
// Why the last wait, or the last start of a watch, failed: the system's text
// for the error, or what became of the watched directory.
const char* FILE_DirLastError();
// Whether a name appeared in the watched tree (a file or directory created or
// moved in, whatever the filter) since the last call, without waiting: 1 when
// one did or events were lost, 0 when none did, -1 when the watch cannot tell
// (there is none, or its directory is gone). What it reads still counts as a
// change for the next wait.
int FILE_DirTakeNewNames();
// Ends the watch: 1 when one was closed, 0 when there was none.
int FILE_DirClose();

#ifdef _WIN32
// An event (a HANDLE) that ends a wait as a change would, so that a stop
// request need not wait for the time-out. Null (the default) waits for
// changes only.
void FILE_DirSetWakeEvent(void* event);
#else
#include <signal.h>
// The signal mask in force while a wait blocks (as ppoll takes it), so that a
// caller that keeps its stop signals blocked outside the waits still has them
// end a wait, without a race. Null (the default) keeps the caller's mask.
void FILE_DirSetWaitMask(const sigset_t* mask);
#endif
