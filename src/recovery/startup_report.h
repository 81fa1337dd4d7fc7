// At start-up: the request a stopped client left in hand.
#pragma once

#include <string>

// Reports a request whose exchange was interrupted (the in-flight record left
// in `workingDirectory` by a client that stopped mid-exchange), on standard
// error and in the log (level 37), adds it to the list of interrupted
// requests and removes the record. The request's content is made sure to be
// whole in its backup copy, or in a file under a free name in
// `backupDirectory` when there was none.
void Quelmarin_ReportInterruptedRequest(const std::string& workingDirectory,
                                        const std::string& backupDirectory);
