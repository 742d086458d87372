// SPDX-License-Identifier: GPL-3.0-or-later
// One run of the changer, from the command line to the exit status.
#ifndef TROVADEX_TROVADEX_H
#define TROVADEX_TROVADEX_H

#include "changerlock.h"

struct RunContext;
class TrovadexConfig;

// One whole run; returns the exit status.
int trovadex_main(int argc, char** argv);

// The command of run.cmdl under the command lock, on run.changer rebuilt from disk, then the
// follow-up that tells Bacula what changed: the exit status. Failures are logged and written to
// standard error. The caller has installed the signal handlers.
int ExecuteCommand(RunContext& run);

// The command lock of conf's changer, taken within COMMAND_LOCK_WAIT; an empty lock after the
// failure was logged and written to standard error.
ChangerLock LockCommand(const TrovadexConfig& conf);

#endif
