// SPDX-License-Identifier: GPL-3.0-or-later
// After the command: telling Bacula what changed, through its console or in the log.
#ifndef TROVADEX_FOLLOWUP_H
#define TROVADEX_FOLLOWUP_H

#include "changerlock.h"
#include "request.h"

// Sends the console commands the run owes Bacula (an update slots, label barcodes, volumes out
// of the changer) together with those earlier runs recorded, or records them for the run that
// holds the console; without a console the log says what is needed. A command the storage
// daemon runs hands them to a detached child, so that the daemon gets its answer at once. Ends
// the run's use of the command lock, which it holds. Returns STATUS_OK: the answer is out, and what
// could not be sent is recorded for a later run.
int FollowUp(RunContext& run, ChangerLock cmd_lock);

#endif
