// SPDX-License-Identifier: GPL-3.0-or-later
// The check command: what would keep a changer configuration from working.
#ifndef TROVADEX_CONFIGCHECK_H
#define TROVADEX_CONFIGCHECK_H

#include "request.h"

// Reads the configuration named on the command line and writes one line per finding to
// standard output: the configuration, the user and group, the work and log directories, every
// magazine, the console and the locks, each as the configured user sees them (a run started by
// root takes that user's rights first). Changes nothing: no directory is made, no state file or
// log written, no console run, no lock taken. Returns the exit status: STATUS_OK when the changer
// can work, STATUS_FAILED when something would make it fail or leave Bacula uninformed.
int RunCheck(const CommandLine& cmdl);

#endif
