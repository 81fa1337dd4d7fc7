// Settings that would do harm, refused before the client starts (and by the
// loop when the input or output directory appears or changes later): an
// input directory that is also the output directory (each response taken as
// a new request, again and again), or that holds the output or backup
// directory; a backup directory (the working directory without -b) that is
// the output directory (each request's copy written under its response's
// name); and a working directory the client cannot write (requests deleted
// without a backup copy, answers without numbers).
#pragma once

#include <string>

#include "driver/settings.h"

// Why the client must not start with `settings`; "" when nothing stands in
// the way. Directories are compared by identity, not by spelling: links,
// ".." and bind mounts do not hide one directory inside another; and for
// sameness also by a marker file made in one and looked for in the other,
// which two mounts of one share and names differing only in case cannot
// hide either.
std::string Quelmarin_StartupProblem(const Settings& settings);

// The part of it about the directories' relations alone (the input, output,
// backup and working directory being one, or one inside another), which the
// loop looks at again when a directory appears or changes: nothing a passing
// condition (a full disk) could bring about.
std::string Quelmarin_DirectoriesProblem(const Settings& settings);

// Why the gateways of `settings` can never be reached, whatever the network
// does: the primary gateway without a host (the fallbacks without one are
// simply not tried), or a gateway's port outside 1 to 65535; "" when they
// may. Names that do not resolve are left to run time.
std::string Quelmarin_GatewayProblem(const Settings& settings);

// Logs the gateways the client will try, in order, and the fallbacks not
// given (never tried).
void Quelmarin_LogGateways(const Settings& settings);

// Whether `inner` is `outer` or lies inside it, by identity where both
// exist, by their absolute paths otherwise.
bool Quelmarin_DirectoryWithin(const std::string& inner, const std::string& outer);
