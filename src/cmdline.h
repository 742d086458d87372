// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of one run: options, the configuration file, the command and its parameters.
#ifndef TROVADEX_CMDLINE_H
#define TROVADEX_CMDLINE_H

#include "text.h"

struct Command;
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
    int mag_bay = 0;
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

// Parses argv into cmdl, which starts from scratch: 0 when the run may go on (also for --version
// and --help), -1 after writing the reason to standard error. getopt is reset, so parsing can be
// repeated in one process.
int ParseCommandLine(int argc, char** argv, CommandLine& cmdl);

// The parameter parsers of the command table: param[0] is the configuration file, param[1] the
// command; 0, or -1 after writing the reason to standard error.
int ParseNoParams(int nparam, char** param, CommandLine& cmdl);
int ParseSlotDriveParams(int nparam, char** param, CommandLine& cmdl);
int ParseLoadedParams(int nparam, char** param, CommandLine& cmdl);
int ParseCreatevolsParams(int nparam, char** param, CommandLine& cmdl);
int ParseEjectParams(int nparam, char** param, CommandLine& cmdl);

void PrintHelp();
void PrintVersion();

// Puts the user, group and pool given on the command line in place of the configured ones.
void ApplyCommandLineOverrides(const CommandLine& cmdl, TrovadexConfig& conf);

#endif
