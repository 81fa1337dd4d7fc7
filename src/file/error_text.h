// Why a file could not be read, written, replaced or deleted, worded for the
// log. Callers keep deciding from errno alone (EACCES: pass over and try
// again later); only the words differ: on Windows a file another program
// holds open without sharing it fails as "access denied" too, which would
// send an administrator after the file's permissions instead of the program
// holding it.
#pragma once

// True when `error`, the errno value the last failed file call of this
// thread set, stands for a file another program holds open (a sharing or
// lock violation). Always false on POSIX, where nothing tells those apart.
bool FILE_HeldByAnother(int error);

// The log's words for `error`, read right after the failed call: "en uso por
// otro programa" for a file held by another program, else strerror(error).
const char* FILE_ErrorText(int error);
