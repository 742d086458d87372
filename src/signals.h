// SPDX-License-Identifier: GPL-3.0-or-later
// The run's two mutexes and the signal handlers that release them.
#ifndef TROVADEX_SIGNALS_H
#define TROVADEX_SIGNALS_H

#include <ctime>

#include "hostmutex.h"

class TrovadexConfig;

// Serialises the runs of the changer: every state file is read and written under it.
extern const char* const CMD_MUTEX;
// Held by the run that talks to the console, so that one console talks to Bacula at a time.
extern const char* const CONSOLE_MUTEX;
// Seconds a run waits for the command mutex.
constexpr time_t CMD_MUTEX_WAIT = 300;

// Makes SIGPIPE harmless and lets termination signals and crashes release the mutexes this run
// holds: the storage daemon ends a changer call that runs too long with SIGTERM, and a mutex
// left held would stall every later run.
void InstallSignalHandlers();

// Opens the named mutex for the configuration's user and group; an empty handle after reporting
// the failure on standard error and in the log, in one line that names the file and what to do
// when the file is at fault.
HostMutex CreateMutex(const char* name, const TrovadexConfig& conf);

#endif
