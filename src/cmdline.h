// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of one run: options, the configuration file, the command and its parameters.
#ifndef TROVADEX_CMDLINE_H
#define TROVADEX_CMDLINE_H

#include "request.h"

// Parses argv into cmdl, which starts from scratch: true when the run may go on (also for
// --version and --help), false after writing the reason to standard error. The command word is
// looked up in the command table, whose entry parses the command's parameters. getopt is reset,
// so parsing can be repeated in one process.
bool ParseCommandLine(int argc, char** argv, CommandLine& cmdl);

// The usage text and the version notice, on standard output.
void PrintHelp();
void PrintVersion();

#endif
