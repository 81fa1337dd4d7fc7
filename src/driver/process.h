// The processing loop: queue step, stop step, scan, wait, until the stop file
// or a stop signal.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/client.h"

inline constexpr const char* kStopFileName = "QUELMARINSTOP.tmp";

// Runs passes until the stop file is deleted or SIGTERM/SIGINT arrives; 0.
// A guard that fails ends it sooner (driver/guards.h), with its status.
int Quelmarin_Process(Client& client);

// Whether the scan may take requests from RootPathIn now: when this client
// holds the input directory's lock, or the directory cannot be locked at all.
// A lock start-up could not take is tried again here: at every pass while
// the directory is missing, with the watch's back-off while another client
// holds it (an ERROR names that client once); taking it is logged at INFO.
// The wait is bounded by the next try.
bool Quelmarin_InputLockStep(Client& client);

// The directory watch's change filter for a WaitMode.
uint32_t Quelmarin_ChangeFilter(uint16_t waitMode);
