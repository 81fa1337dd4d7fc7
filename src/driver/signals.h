// Signals that steer the running client: SIGTERM and SIGINT ask it to stop the
// way the stop file does, SIGHUP asks it to reopen its log file. Handlers only
// record the request; the processing loop acts on it between requests.
#pragma once

#include <cstdint>

// Installs the handlers and keeps the three signals blocked except while the
// client waits (directory wait, sleep) or lets them in between two requests,
// so that one arriving just before a wait still ends that wait.
void Quelmarin_InstallSignals();
// Puts back the handlers and the signal mask found by Quelmarin_InstallSignals.
void Quelmarin_RestoreSignals();

// Runs the handlers of signals that arrived while they were blocked.
void Quelmarin_DeliverSignals();

// The signal that asked the client to stop, or 0.
int Quelmarin_StopSignal();
// True once per SIGHUP (several before the check count as one).
bool Quelmarin_TakeReopenRequest();
void Quelmarin_ClearSignalRequests();

// Sleeps `ms` milliseconds (negative: without limit), ending early when a
// signal arrives.
void Quelmarin_Sleep(int32_t ms);
