// SPDX-License-Identifier: GPL-3.0-or-later
// After the command: telling Bacula what changed, through its console or in the log.
#ifndef TROVADEX_FOLLOWUP_H
#define TROVADEX_FOLLOWUP_H

#include "commands.h"
#include "hostmutex.h"

// Sends the console commands the run owes Bacula (an update slots, label barcodes, volumes out
// of the changer) together with those earlier runs recorded, or records them for the run that
// holds the console; without a console the log says what is needed. A command the storage
// daemon runs hands them to a detached child, so that the daemon gets its answer at once. Ends
// the run's use of the command mutex, which it holds: 0, or 1 when the console mutex cannot be
// opened.
int FollowUp(RunContext& run, HostMutex cmd_mutex);

#endif
