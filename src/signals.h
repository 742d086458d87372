// SPDX-License-Identifier: GPL-3.0-or-later
// The signal handlers of a run.
#ifndef TROVADEX_SIGNALS_H
#define TROVADEX_SIGNALS_H

// Makes SIGPIPE harmless and ends the run at once on a termination signal: the storage daemon
// ends a changer call that runs too long with SIGTERM. The kernel releases the run's locks.
void InstallSignalHandlers();

#endif
