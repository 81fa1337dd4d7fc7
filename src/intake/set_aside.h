// Request files the scan cannot use: moved aside once they stayed unusable
// for --set-aside-after, or left alone for a while when they cannot be read
// for the moment.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "intake/passed_over.h"

// Where request files that stay unreadable are moved, inside RootPathIn.
inline constexpr const char* kSetAsideDirectoryName = "quelmarin-rechazados";

// Moves into `inputDirectory`/quelmarin-rechazados the request files found
// unusable at least `setAsideAfter` seconds ago and unchanged since; reports
// again (once) the files that could not be read for as long.
void Quelmarin_SetAsideStaleFiles(const std::string& inputDirectory, int32_t setAsideAfter,
                                  PassedOverFiles& passedOver);

// Leaves `name` (as `info` showed it) alone until its back-off runs out, as a
// file that could not be opened or read for the moment (`error`); a WARNING
// names it the first time.
void Quelmarin_PassOverLockedFile(const std::string& inputDirectory, PassedOverFiles& passedOver,
                                  const std::string& name, const struct stat& info, int error);
