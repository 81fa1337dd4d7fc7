// The client's run with its start-up failure made visible where nobody reads
// standard error: a service. Standard error is copied while the client runs;
// when start-up fails, what it said there (the parser's message, a refused
// option, another client on the directory) becomes the reason of the event
// log's start-up failure entry and an ERROR line of the log, when one is
// open. Everything written to standard error still reaches it.
#pragma once

#include <string>

// The program a service runs: the client's Quelmarin_Main.
using ProgramMain = int (*)(int argc, char** argv);

// `program` (the client's Quelmarin_Main), with the start-up failure
// reported as above.
int Quelmarin_MainReportingStartFailure(int argc, char** argv, ProgramMain program);

// What standard error received while this object lived, at most `limit`
// bytes of it (the first ones), passed on as it came.
class StderrCopy {
  public:
    explicit StderrCopy(size_t limit);
    ~StderrCopy();
    StderrCopy(const StderrCopy&) = delete;
    StderrCopy& operator=(const StderrCopy&) = delete;

    // Stops copying (standard error is restored) and returns what came.
    std::string Finish();

  private:
    struct State;
    State* state_;
};
