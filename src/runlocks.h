// SPDX-License-Identifier: GPL-3.0-or-later
// The locks of a run, opened for the configured changer: the files of its work directory, for
// the changer's own account, with every failure told to the operator.
#ifndef TROVADEX_RUNLOCKS_H
#define TROVADEX_RUNLOCKS_H

#include "changerlock.h"

class TrovadexConfig;

// The account that owns the lock files of the configuration's changer.
LockOwner ChangerLockOwner(const TrovadexConfig& conf);

// Opens the lock file name of the configuration's work directory for the changer's own user; an
// empty lock after reporting the failure on standard error and in the log, in one line that
// names the file and what to do.
ChangerLock OpenRunLock(const char* name, const TrovadexConfig& conf);

// Takes the command lock cmd_lock within COMMAND_LOCK_WAIT: false after the failure was logged
// and written to standard error.
bool TakeCommandLock(ChangerLock& cmd_lock);

// The command lock of conf's changer, opened and taken; an empty lock after the failure was
// logged and written to standard error.
ChangerLock LockCommand(const TrovadexConfig& conf);

#endif
