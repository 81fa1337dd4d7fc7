// The start-up roll-forward, wired to the client: the journal's unfinished
// requests (recovery/request_recovery.h) are settled in the client's
// directories, their journaled responses delivered through its outlet.
#pragma once

#include "driver/pending_responses.h"
#include "driver/settings.h"
#include "recovery/request_journal.h"
#include "recovery/request_recovery.h"

// At start-up, before any request is taken: opens `journal` and rolls its
// unfinished requests forward (recovery/request_recovery.h), delivering their
// journaled responses through `responses`, which holds those that still
// cannot go.
RecoveryOutcome Quelmarin_RollForward(const Settings& settings, PendingResponses& responses,
                                      RequestJournal& journal);
