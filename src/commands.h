// SPDX-License-Identifier: GPL-3.0-or-later
// The table of commands: what each one is called, takes and does.
#ifndef TROVADEX_COMMANDS_H
#define TROVADEX_COMMANDS_H

#include "cmdline.h"

class DiskChanger;
class RootUnmounter;
class TrovadexConfig;

// What one run works with, built by trovadex_main and passed down.
struct RunContext {
    const CommandLine& cmdl;
    const TrovadexConfig& conf;
    DiskChanger& changer;
};

// Options that a command accepts besides -u and -g.
enum CommandFlag : unsigned char {
    FLAG_LABEL = 1,  // -l, --label
    FLAG_POOL = 2,   // --pool
    FLAG_FORCE = 4,  // --force
};

struct Command {
    const char* name;
    // Reads the positional parameters into the command line (see cmdline.h).
    int (*parse_params)(int nparam, char** param, CommandLine& cmdl);
    // Runs the command on the initialised changer under the command lock: 0 on success, else the
    // exit status of its failure. Null for a command that runs alone.
    int (*run)(RunContext& run);
    // A command that needs no changer and no lock runs instead of the start-up: its exit status.
    int (*run_alone)(const CommandLine& cmdl);
    // A command that runs after the start-up on its own terms, taking the command lock and
    // building a changer for each piece of work itself: its exit status. Null for the others.
    int (*run_started)(const CommandLine& cmdl, const TrovadexConfig& conf,
                       RootUnmounter& unmounter);
    // The storage daemon runs the command while it holds its lock on the changer: a console
    // command sent from inside such a run makes the director ask the storage daemon about the
    // changer, which waits on that same lock, so the follow-up goes to the background, and the
    // run tells nothing on standard error about what it still owes Bacula.
    bool storage_daemon;
    unsigned char flags;  // CommandFlag bits
    // Run as root, the command may unmount a magazine: the start-up leaves root's rights to an
    // unmount helper before it switches to the configured user.
    bool unmounts;
};

// The command called word (blanks around it and case do not count); null when there is none.
const Command* FindCommand(const char* word);

#endif
