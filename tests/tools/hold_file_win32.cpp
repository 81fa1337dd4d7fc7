// quelmarin-hold-file <path> <seconds>: holds a file open without sharing it,
// as a program reading it does, so that tests can see what the client does
// while another program has its file. Opens (creating it when missing) with
// share mode 0, prints "held" once it holds it, holds it for the given
// seconds, closes it and exits 0.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: quelmarin-hold-file <path> <seconds>\n");
        return 2;
    }
    const double seconds = atof(argv[2]);
    HANDLE file =
        CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "quelmarin-hold-file: cannot open %s: error %lu\n", argv[1],
                static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    fputs("held\n", stdout);
    fflush(stdout);
    Sleep(seconds > 0 ? static_cast<DWORD>(seconds * 1000) : 0);
    CloseHandle(file);
    return 0;
}
