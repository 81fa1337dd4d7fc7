// The one-off commands and the change into --workdir.
#pragma once

#include "driver/settings.h"

// Changes into the directory --workdir names, if any. false, with a message
// on standard error (and in the log), when it does not exist or cannot be
// entered.
bool Quelmarin_EnterWorkDir(const Settings& settings);

// The one-off command the settings ask for (--status, --resubmit-interrupted,
// --check), in the --workdir directory: its exit status.
int Quelmarin_RunCommand(const Settings& settings);
