// The processing loop: queue step, stop step, scan, wait, until the stop file
// or a stop signal.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/client.h"
#include "workdir/workdir.h"

inline constexpr const char* kStopFileName = "QUELMARINSTOP.tmp";

// Runs passes until the stop file is deleted or SIGTERM/SIGINT arrives; 0.
int Quelmarin_Process(Client& client);

// Moves into RootPathIn/quelmarin-rechazados the request files found
// unusable at least SetAsideAfter seconds ago and unchanged since; reports
// again (once) the files that could not be read for as long.
void Quelmarin_SetAsideStaleFiles(Client& client);

// Leaves `name` (as `info` showed it) alone until its back-off runs out, as a
// file that could not be opened or read for the moment (`error`); a WARNING
// names it the first time.
void Quelmarin_PassOverLockedFile(Client& client, const std::string& name, const struct stat& info,
                                  int error);

// Whether the scan may take requests from RootPathIn now: when this client
// holds the input directory's lock, or the directory cannot be locked at all.
// A lock start-up could not take is tried again here: at every pass while
// the directory is missing, with the watch's back-off while another client
// holds it (an ERROR names that client once); taking it is logged at INFO.
// The wait is bounded by the next try.
bool Quelmarin_InputLockStep(Client& client);

// The directory watch's change filter for a WaitMode.
uint32_t Quelmarin_ChangeFilter(uint16_t waitMode);

// The first `count` request files of `directory` in byte order of their
// names: regular files named "*.xml" (the suffix in any case), less those
// `passedOver` skips. Marks of files no longer there are forgotten.
std::vector<std::string> Quelmarin_FirstRequestFiles(const std::string& directory, size_t count,
                                                     PassedOverFiles& passedOver);
