// The processing loop: queue step, stop step, scan, wait, until the stop file
// or a stop signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/client.h"

inline constexpr const char* kQueueFileName = "trxautoresp.txt";
inline constexpr const char* kStopFileName = "QUELMARINSTOP.tmp";

// Runs passes until the stop file is deleted or SIGTERM/SIGINT arrives; 0.
int Quelmarin_Process(Client& client);

// Moves into RootPathIn/quelmarin-rechazados the request files passed over
// for at least SetAsideAfter seconds without a change.
void Quelmarin_SetAsideStaleFiles(Client& client);

// The directory watch's change filter for a WaitMode.
uint32_t Quelmarin_ChangeFilter(uint16_t waitMode);

// The first `count` request files of `directory` in byte order of their
// names: regular files named "*.xml" (the suffix in any case), less those
// `passedOver` skips. Marks of files no longer there are forgotten.
std::vector<std::string> Quelmarin_FirstRequestFiles(const std::string& directory, size_t count,
                                                     PassedOverFiles& passedOver);
