// The list of interrupted requests: prescriptions whose exchange was cut
// short (the client killed, the power gone) after their request file was
// deleted, so that they got no response. Each stays listed until it is
// resubmitted (the status command shows them): a later request of the same
// name is another prescription and settles nothing.
//
// Format: one line per request, "<request name>\t<backup copy path>\t<id>\n";
// the backup path is empty when no copy could be made; lines written by
// earlier versions have no id. Readers accept "\r\n".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workdir/workdir.h"

struct InterruptedRequest {
    std::string Name;
    std::string BackupPath;
    std::string Id;  // the request journal's id; "" for an entry of an earlier version
};

// The entries of the list in `workingDirectory`, in the order they were
// added; none when there is no list. Lines the client could not have written
// (without a tab, or with a field too many or a zero) are skipped.
std::vector<InterruptedRequest> Quelmarin_ReadInterrupted(const std::string& workingDirectory);

// Appends `request` to the list, durably, unless it is listed already (by
// its id, or by its name and backup copy for one without): a start cut short
// after listing it lists it once, and the line it finds there is synced (the
// run that wrote it may have stopped before its sync). 0, or -1 with errno
// set. A name holding a tab, a line end or a zero is refused (EINVAL): it
// would break the line. After a torn last line (a power cut in an append) the
// entry starts a line of its own; the torn line is left out by the reader.
int Quelmarin_AppendInterrupted(const std::string& workingDirectory,
                                const InterruptedRequest& request);

// Removes the entry of `request` (by its id, or by its name and backup path
// for an entry without one); the list file goes when it is left empty. 1 when
// it was removed, 0 when it was not listed, -1 (errno set) when the list could
// not be rewritten.
int Quelmarin_RemoveInterrupted(const std::string& workingDirectory,
                                const InterruptedRequest& request);

// Removes the entries named `name` whose backup copy holds exactly `content`:
// that request was resubmitted and is being taken. Another prescription that
// reuses the name has other content and settles nothing. `ownCopy`, the
// backup copy just made of the request being taken, is no evidence. The
// number of entries removed, or -1 (errno set) when the list could not be
// rewritten.
int Quelmarin_ForgetResubmitted(const std::string& workingDirectory, const std::string& name,
                                std::string_view content, const std::string& ownCopy = "");
