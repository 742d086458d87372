// SPDX-License-Identifier: GPL-3.0-or-later
// The run's locks and the signal handlers.
#ifndef TROVADEX_SIGNALS_H
#define TROVADEX_SIGNALS_H

#include "changerlock.h"

class TrovadexConfig;

// Makes SIGPIPE harmless and ends the run at once on a termination signal: the storage daemon
// ends a changer call that runs too long with SIGTERM. The kernel releases the run's locks.
void InstallSignalHandlers();

// Opens the lock file name of the configuration's work directory for the changer's own user; an
// empty lock after reporting the failure on standard error and in the log, in one line that
// names the file and what to do.
ChangerLock OpenRunLock(const char* name, const TrovadexConfig& conf);

// The account that owns the lock files of the configuration's changer.
LockOwner ChangerLockOwner(const TrovadexConfig& conf);

#endif
