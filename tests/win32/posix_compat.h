// Included first into every test source of the Windows build: the few POSIX
// calls that test helpers use for scratch files, with the same contract.
// The programs themselves never rely on this header.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>

// Replaces the trailing "XXXXXX" of `pattern` and creates that directory;
// returns `pattern`, or null with errno set.
inline char* mkdtemp(char* pattern) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    size_t length = pattern != nullptr ? strlen(pattern) : 0;
    if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned seed = static_cast<unsigned>(_getpid()) * 7919u + counter++ * 104729u +
                        static_cast<unsigned>(rand());
        for (size_t i = length - 6; i < length; ++i) {
            pattern[i] = kLetters[seed % 36];
            seed /= 36;
            seed += counter * 31u;
        }
        if (_mkdir(pattern) == 0) {
            return pattern;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

// The harness ends a process with TerminateProcess whatever the signal; the
// tests name the hard kill as on POSIX.
#include <csignal>
#ifndef SIGKILL
#define SIGKILL 9
#endif

// POSIX's mkdir takes the new directory's mode; Windows has none to give.
inline int mkdir(const char* path, int) {
    return _mkdir(path);
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;  // an empty value removes it
}

#endif
