// Signals that steer the running client: SIGTERM and SIGINT ask it to stop the
// way the stop file does, SIGHUP asks it to reopen its log file, SIGUSR2
// (sent by the client itself) ends a wait so that a pass looks at the guards. Handlers only
// record the request; the processing loop acts on it between requests. On
// Windows console control events and the Service Control Manager's stop
// stand in for the signals.
#pragma once

#include <cstdint>

// Installs the handlers and keeps the four signals blocked except while the
// client waits (directory wait, sleep) or lets them in between two requests,
// so that one arriving just before a wait still ends that wait.
void Quelmarin_InstallSignals();
// Puts back the handlers and the signal mask found by Quelmarin_InstallSignals.
// Called once the loop has shut down; on Windows a console close or shutdown
// event waits for it before letting Windows end the process.
void Quelmarin_RestoreSignals();

// Asks the client to stop as if `signal` (SIGTERM or SIGINT) had arrived; the
// wait in progress ends at once. Safe to call from any thread.
void Quelmarin_RequestStop(int signal);

#ifdef _WIN32
// The console control handler: true when it handled `event` (a CTRL_*_EVENT).
// Ctrl+C, Ctrl+Break, close and shutdown ask the client to stop; close and
// shutdown return only once the loop has shut down, as Windows ends the
// process when the handler returns. A log-off is handled by doing nothing.
bool Quelmarin_ConsoleControl(unsigned long event);
#endif

// Ends the wait in progress, or the next one, without asking for a stop: the
// loop runs a pass. Safe to call from any thread; does nothing before
// Quelmarin_InstallSignals. (POSIX: SIGUSR2, which does nothing else.)
void Quelmarin_WakeLoop();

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
