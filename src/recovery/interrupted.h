// The list of interrupted requests: prescriptions whose exchange was cut
// short (the client killed, the power gone) after their request file was
// deleted, so that they got no response. The list is kept in the working
// directory until a request of the same name is answered, so that a person
// (through the status command) can see what to resubmit.
//
// Format: one line per request, "<request name>\t<backup copy path>\n"; the
// backup path is empty when no copy could be made. Readers accept "\r\n".
#pragma once

#include <string>
#include <vector>

#include "workdir/workdir.h"

struct InterruptedRequest {
    std::string Name;
    std::string BackupPath;
};

// The entries of the list in `workingDirectory`, in the order they were
// added; none when there is no list. Lines without a tab are skipped.
std::vector<InterruptedRequest> Quelmarin_ReadInterrupted(const std::string& workingDirectory);

// Appends `request` to the list, durably. 0, or -1 with errno set. A name
// holding a tab or a line end is refused (EINVAL): it would break the line.
int Quelmarin_AppendInterrupted(const std::string& workingDirectory,
                                const InterruptedRequest& request);

// Removes every entry named `name`; the list file goes when it is left
// empty. 1 when entries were removed, 0 when there were none, -1 (errno set)
// when the list could not be rewritten.
int Quelmarin_RemoveInterrupted(const std::string& workingDirectory, const std::string& name);
