// The client's entry, start-up and shutdown.
#pragma once

#include "driver/client.h"

// Quelmarin_Init's result when --help or --version was answered: the process
// ends with status 0 without running.
inline constexpr int kInitNothingToRun = 1;
// ... when the command line asks for a one-off command (--status,
// --resubmit-interrupted) rather than the processing loop.
inline constexpr int kInitCommand = 2;

// Changes into the directory --workdir names, if any. false, with a message
// on standard error (and in the log), when it does not exist or cannot be
// entered.
bool Quelmarin_EnterWorkDir(const Settings& settings);

// Fills the client's settings from the command line (-l opens the log at
// once), logs the parameter block and starts the connection module.
// 0 when the settings are complete, -1 when start-up fails (--workdir
// cannot be entered, say), kInitNothingToRun or kInitCommand.
int Quelmarin_Init(Client& client, int argc, char** argv);

// Closes the directory watch, ends the connection module, closes the log.
void Quelmarin_Exit();

// The program: start-up, the processing loop, shutdown. The exit status:
// -1 when start-up fails, otherwise 0.
int Quelmarin_Main(int argc, char** argv);
