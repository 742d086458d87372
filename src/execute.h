// SPDX-License-Identifier: GPL-3.0-or-later
// One command of the table carried out as every run does it: under the command lock, on a
// changer rebuilt from disk, with the follow-up that tells Bacula what changed.
#ifndef TROVADEX_EXECUTE_H
#define TROVADEX_EXECUTE_H

#include "request.h"

// The command of run.cmdl under the command lock, on run.changer rebuilt from disk, then the
// follow-up that tells Bacula what changed: the exit status. Failures are logged and written to
// standard error. The caller has installed the signal handlers.
int ExecuteCommand(RunContext& run);

#endif
