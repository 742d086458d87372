// SPDX-License-Identifier: GPL-3.0-or-later
// Command front end: command line, start-up and command execution.
#ifndef TROVADEX_TROVADEX_H
#define TROVADEX_TROVADEX_H

#include "tstring.h"

enum {
    CMD_LIST = 0,
    CMD_SLOTS = 1,
    CMD_LOAD = 2,
    CMD_UNLOAD = 3,
    CMD_LOADED = 4,
    CMD_LISTALL = 5,
    CMD_LISTMAGS = 6,
    CMD_CREATEVOLS = 7,
    CMD_REFRESH = 8,
    CMD_CHECK = 9,
    NUM_AUTOCHANGER_COMMANDS = 10
};

extern const char autochanger_command[NUM_AUTOCHANGER_COMMANDS][32];

typedef struct _cmdparams_s {
    bool print_version;
    bool print_help;
    bool force;
    int command;
    int slot;
    int drive;
    int mag_bay;
    int count;
    tString label_prefix;
    tString pool;
    tString runas_user;
    tString runas_group;
    tString config_file;
    tString archive_device;

    _cmdparams_s();
    ~_cmdparams_s();
    void clear();
} CMDPARAMS;

extern CMDPARAMS cmdl;

// Parses the command line into cmdl: 0 when the run may go on (also for --version and --help),
// -1 after writing the reason to standard error.
int parse_cmdline(int argc, char** argv);
void print_help();
void print_version();

// Puts the user, group and pool given on the command line in place of the configured ones.
void ApplyCommandLineOverrides();

// One whole run; returns the exit status.
int trovadex_main(int argc, char** argv);

#endif
