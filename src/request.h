// SPDX-License-Identifier: GPL-3.0-or-later
// What one request is made of: the command line as parsed, the entry of the command it names,
// and what a run works with: the types that the command table, the command-line parser and the
// runners share, so that none of them has to use another for them.
#ifndef TROVADEX_REQUEST_H
#define TROVADEX_REQUEST_H

#include "text.h"

struct Command;
class DiskChanger;
class RootUnmounter;
class TrovadexConfig;

// What the command line asks for. Numbers a command does not take stay 0.
struct CommandLine {
    bool print_version = false;
    bool print_help = false;
    bool force = false;
    // The command's entry of the command table; null when only --version or --help was asked.
    const Command* command = nullptr;
    int slot = 0;
    int drive = 0;
    int mag = 0;
    int count = 0;
    std::string label_prefix;
    std::string pool;
    std::string runas_user;
    std::string runas_group;
    std::string config_file;
    std::string archive_device;
    // eject's magazine: its index or its string as configured.
    std::string magazine;
};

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

// Puts the user, group and pool given on the command line in place of the configured ones.
void ApplyCommandLineOverrides(const CommandLine& cmdl, TrovadexConfig& conf);

// One entry of the command table (commands.cpp).
struct Command {
    const char* name;
    // Reads the positional parameters into the command line: param[0] is the configuration
    // file, param[1] the command. False after writing the reason to standard error.
    bool (*parse_params)(int nparam, char** param, CommandLine& cmdl);
    // Runs the command on the initialised changer under the command lock: STATUS_OK on success,
    // else the exit status of its failure. Null for a command that runs alone.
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

#endif
