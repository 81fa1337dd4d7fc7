// Settings that would do harm, refused before the client starts: an input
// directory that is also the output directory (each response taken as a new
// request, again and again), or that holds the output or backup directory,
// and a working directory the client cannot write (requests deleted
// without a backup copy, answers without numbers).
#pragma once

#include <string>

#include "driver/settings.h"

// Why the client must not start with `settings`; "" when nothing stands in
// the way. Directories are compared by identity, not by spelling: links,
// ".." and bind mounts do not hide one directory inside another.
std::string Quelmarin_StartupProblem(const Settings& settings);

// Logs the gateways the client will try, in order, and the fallbacks not
// given (never tried).
void Quelmarin_LogGateways(const Settings& settings);

// Whether `inner` is `outer` or lies inside it, by identity where both
// exist, by their absolute paths otherwise.
bool Quelmarin_DirectoryWithin(const std::string& inner, const std::string& outer);
