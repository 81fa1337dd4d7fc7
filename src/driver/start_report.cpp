// Standard error goes through a pipe whose reader thread keeps the first
// bytes and passes everything on to the original standard error (when there
// is one: a service has none). Finish restores descriptor 2, which closes
// the pipe's last writer, and the reader ends at the end of the pipe.
#include "driver/start_report.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdio>
#include <string>
#include <thread>

#include "log/event_log.h"
#include "log/log.h"

struct StderrCopy::State {
    size_t limit = 0;
    int target = 2;  // standard error's descriptor
    int saved = -1;  // its original, -1 when there was none
    bool active = false;
    std::string text;
    std::thread reader;
};

StderrCopy::StderrCopy(size_t limit) : state_(new State) {
    state_->limit = limit;
    int fds[2];
#ifdef _WIN32
    const int piped = _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT);
#else
    const int piped = pipe(fds);
#endif
    if (piped != 0) {
        return;  // no copy: standard error stays as it is
    }
#ifndef _WIN32
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    fflush(stderr);
#ifdef _WIN32
    // A service starts without standard error: the C runtime marks the
    // stream as having no descriptor and refuses to reopen it. It is given
    // descriptor 2 (a stream's state with nothing written yet is its flags
    // and its descriptor), for the pipe to take its place below.
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) == -1) {
        const int null = _open("NUL", _O_WRONLY | _O_BINARY);
        FILE* stream = null >= 0 && _dup2(null, 2) == 0 ? _fdopen(2, "w") : nullptr;
        if (null > 2) {
            _close(null);
        }
        if (stream == nullptr) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        *stderr = *stream;
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
#endif
    state_->target = fileno(stderr);
    state_->saved = dup(state_->target);
    if (state_->target < 0 || dup2(fds[1], state_->target) < 0) {
        close(fds[0]);
        close(fds[1]);
        if (state_->saved >= 0) {
            close(state_->saved);
            state_->saved = -1;
        }
        return;
    }
    close(fds[1]);
    state_->active = true;
    State* state = state_;
    const int readEnd = fds[0];
    state_->reader = std::thread([state, readEnd] {
        char buffer[512];
        for (;;) {
            const auto got = read(readEnd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            const size_t size = static_cast<size_t>(got);
            if (state->text.size() < state->limit) {
                state->text.append(buffer, std::min(size, state->limit - state->text.size()));
            }
            if (state->saved >= 0) {
                // Best effort: standard error has nobody to complain to.
                [[maybe_unused]] auto written = write(state->saved, buffer, size);
            }
        }
        close(readEnd);
    });
}

StderrCopy::~StderrCopy() {
    Finish();
    delete state_;
}

std::string StderrCopy::Finish() {
    if (state_->active) {
        fflush(stderr);
        if (state_->saved >= 0) {
            dup2(state_->saved, state_->target);
        } else {
            close(state_->target);
        }
        state_->reader.join();
        if (state_->saved >= 0) {
            close(state_->saved);
            state_->saved = -1;
        }
        state_->active = false;
    }
    return state_->text;
}

int Quelmarin_MainReportingStartFailure(int argc, char** argv, ProgramMain program) {
    StderrCopy copy(kEventTextMax / 2);
    const int result = program(argc, argv);
    std::string said = copy.Finish();
    if (result == 0) {
        return result;
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) {
        said.pop_back();
    }
    if (said.empty()) {
        said = "a required option (-n, -r or -o) is missing or empty";
    }
    EVENT_Report(EventId::StartFailed, "exit status %d: %s", result & 0xff, said.c_str());
    LOG_Write(LOG_ERROR, "Quelmarin_Main no se pudo iniciar: %s", said.c_str());
    LOG_Close();
    return result;
}
