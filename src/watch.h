// SPDX-License-Identifier: GPL-3.0-or-later
// The watch: a long-running run that refreshes the changer whenever one of its magazines comes,
// goes or changes, woken by the kernel's notices instead of a timer.
#ifndef TROVADEX_WATCH_H
#define TROVADEX_WATCH_H

#include "request.h"

// Holds the changer's watch lock (a second watch of the same work directory fails at once),
// runs refresh (the table's `refresh`), and again after every change that the mount table's
// notices or inotify on the magazines' directories show, until SIGTERM, SIGINT or SIGHUP. Each
// refresh takes the command lock and rebuilds the changer from disk. Returns the exit status:
// STATUS_OK after an ending signal, STATUS_FAILED when the watch cannot start.
int RunWatch(const CommandLine& cmdl, const TrovadexConfig& conf, const Command& refresh);

#endif
