// SPDX-License-Identifier: GPL-3.0-or-later
// The watch: a long-running run that refreshes the changer whenever one of its magazines comes,
// goes or changes, woken by the kernel's notices instead of a timer.
#ifndef TROVADEX_WATCH_H
#define TROVADEX_WATCH_H

#include "cmdline.h"

class RootUnmounter;
class TrovadexConfig;

// Holds the changer's watch lock (a second watch of the same work directory fails at once),
// refreshes the changer as `refresh` does, and again after every change that the mount table's
// notices or inotify on the magazines' directories show, until SIGTERM, SIGINT or SIGHUP. Each
// refresh takes the command lock and rebuilds the changer from disk. Returns the exit status:
// 0 after an ending signal, 1 when the watch cannot start.
int RunWatch(const CommandLine& cmdl, const TrovadexConfig& conf, RootUnmounter&);

#endif
