// quelmarin --check FILE...: what the client would make of request files,
// offline; reads the files and nothing else, writes nothing.
#pragma once

#include "driver/settings.h"

// Exit status: 0 no error (notes aside, unless --strict), 1 errors, 2 a file
// cannot be read.
inline constexpr int kCheckClean = 0;
inline constexpr int kCheckFindings = 1;
inline constexpr int kCheckUnreadable = 2;

int Quelmarin_RunCheck(const Settings& settings);
