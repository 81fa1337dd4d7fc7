// The client's entry, start-up and shutdown.
#pragma once

#include "driver/client.h"
#include "driver/instance_lock.h"

// Quelmarin_Init's result when --help or --version was answered: the process
// ends with status 0 without running.
inline constexpr int kInitNothingToRun = 1;
// ... when the command line asks for a one-off command (--status,
// --resubmit-interrupted) rather than the processing loop.
inline constexpr int kInitCommand = 2;

// Fills the client's settings from the command line (-l opens the log at
// once), changes into --workdir, takes `lock` on the working and input
// directories when given, logs the parameter block and starts the connection
// module. 0 when the settings are complete, -1 when start-up fails (--workdir
// cannot be entered, or another client holds one of the directories: said on
// standard error, nothing written anywhere else), kInitNothingToRun or
// kInitCommand.
int Quelmarin_Init(Client& client, int argc, char** argv, InstanceLock* lock = nullptr);

// Closes the directory watch, ends the connection module, closes the log.
void Quelmarin_Exit();

// The program: start-up, the processing loop, shutdown. The exit status:
// -1 when start-up fails (or the loop finds the input directory to be the
// output or backup directory), kExitLostDirectory when the loop lost its
// working directory to another client, otherwise 0.
int Quelmarin_Main(int argc, char** argv);
