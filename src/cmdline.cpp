// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmdline.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildconfig.h"
#include "changerconfig.h"
#include "commands.h"
#include "kepttexts.h"

namespace {

enum { OPT_VERSION = 1000, OPT_HELP, OPT_POOL, OPT_FORCE };

const struct option long_options[] = {
    {"version", no_argument, nullptr, OPT_VERSION}, {"help", no_argument, nullptr, OPT_HELP},
    {"user", required_argument, nullptr, 'u'},      {"group", required_argument, nullptr, 'g'},
    {"label", required_argument, nullptr, 'l'},     {"pool", required_argument, nullptr, OPT_POOL},
    {"force", no_argument, nullptr, OPT_FORCE},     {nullptr, 0, nullptr, 0}};

// Reads a number like strtol in base 10 into value; false for a number beyond int, which is
// refused rather than wrapped onto a small valid one.
bool ParseInt(const char* s, int& value) {
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return false;
    value = (int)v;
    return true;
}

// The word of the command line that holds the option getopt_long just refused.
const char* OffendingOption(int argc, char** argv) {
    const char* prev = (optind > 0 && optind <= argc) ? argv[optind - 1] : "";
    // An unknown letter inside a group such as -xq leaves optind on that word.
    if (optopt > 0 && optopt < 256 && optind < argc && argv[optind][0] == '-' &&
        strchr(argv[optind], optopt) && !(prev[0] == '-' && strchr(prev, optopt))) {
        return argv[optind];
    }
    return prev;
}

// Option scanning; 1 when --version or --help ends parsing, 0 to go on, -1 on a refusal.
int ScanOptions(int argc, char** argv, CommandLine& cmdl) {
    int c;
    while ((c = getopt_long(argc, argv, "u:g:l:", long_options, nullptr)) != -1) {
        switch (c) {
            case OPT_VERSION:
                cmdl.print_version = true;
                return 1;
            case OPT_HELP:
                cmdl.print_help = true;
                return 1;
            case 'u':
                cmdl.runas_user = optarg;
                break;
            case 'g':
                cmdl.runas_group = optarg;
                break;
            case 'l':
                cmdl.label_prefix = optarg;
                break;
            case OPT_POOL:
                cmdl.pool = optarg;
                break;
            case OPT_FORCE:
                cmdl.force = true;
                break;
            default:
                fprintf(stderr, "unknown option %s\n", OffendingOption(argc, argv));
                return -1;
        }
    }
    return 0;
}

int Reject(const char* msg) {
    fputs(msg, stderr);
    return -1;
}

// Checks the options against what the command accepts.
int CheckFlags(const CommandLine& cmdl) {
    unsigned accepted = cmdl.command->flags;
    if (!cmdl.label_prefix.empty() && !(accepted & FLAG_LABEL))
        return Reject("flag -l not valid for this command\n");
    if (!cmdl.pool.empty() && !(accepted & FLAG_POOL))
        return Reject("flag --pool not valid for this command\n");
    // The pool goes inside double quotes into the label command sent to the console.
    if (!IsConsoleQuotable(cmdl.pool)) {
        return Reject(
            "flag --pool must not contain a double quote, a backslash or a control character\n");
    }
    if (cmdl.force && !(accepted & FLAG_FORCE))
        return Reject("flag --force not valid for this command\n");
    return 0;
}

// Parameters 3 to 5 of load, unload and loaded; loaded takes no slot, and counts as slot 1.
int ParseDriveParams(int nparam, char** param, CommandLine& cmdl, bool takes_slot) {
    if (nparam < 3)
        return Reject("missing parameter 3 (slot number)\n");
    if (!takes_slot) {
        cmdl.slot = 1;
    } else if (!ParseInt(param[2], cmdl.slot) || cmdl.slot <= 0) {
        return Reject("invalid slot number in parameter 3\n");
    }
    if (nparam < 4)
        return Reject("missing parameter 4 (archive device)\n");
    cmdl.archive_device = param[3];
    if (nparam < 5)
        return Reject("missing parameter 5 (drive index)\n");
    if (param[4][0] < '0' || param[4][0] > '9' || !ParseInt(param[4], cmdl.drive) ||
        cmdl.drive < 0) {
        return Reject("invalid drive index in parameter 5\n");
    }
    return 0;
}

int ParsePositional(int nparam, char** param, CommandLine& cmdl) {
    if (nparam < 1)
        return Reject("missing parameter 1 (config_file)\n");
    cmdl.config_file = param[0];
    if (nparam < 2)
        return Reject("missing parameter 2 (command)\n");
    cmdl.command = FindCommand(param[1]);
    if (cmdl.command == nullptr) {
        fprintf(stderr, TEXT_UNKNOWN_COMMAND, param[1]);
        return -1;
    }
    if (CheckFlags(cmdl) != 0)
        return -1;
    return cmdl.command->parse_params(nparam, param, cmdl);
}

}  // namespace

int ParseNoParams(int, char**, CommandLine&) {
    return 0;
}

int ParseSlotDriveParams(int nparam, char** param, CommandLine& cmdl) {
    return ParseDriveParams(nparam, param, cmdl, true);
}

int ParseLoadedParams(int nparam, char** param, CommandLine& cmdl) {
    return ParseDriveParams(nparam, param, cmdl, false);
}

int ParseCreatevolsParams(int nparam, char** param, CommandLine& cmdl) {
    if (nparam < 3)
        return Reject("missing parameter 3 (magazine index)\n");
    if (!ParseInt(param[2], cmdl.mag_bay) || cmdl.mag_bay < 0)
        return Reject("invalid magazine index in parameter 3\n");
    if (nparam < 4)
        return Reject("missing parameter 4 (count)\n");
    if (!ParseInt(param[3], cmdl.count) || cmdl.count <= 0)
        return Reject("invalid count in parameter 4\n");
    cmdl.slot = -1;
    if (nparam >= 5) {
        int start = -1;
        // A start below int's range is as negative as any other: the changer chooses.
        if (!ParseInt(param[4], start) && strtol(param[4], nullptr, 10) > 0)
            return Reject("invalid start number in parameter 5\n");
        cmdl.slot = start < 0 ? -1 : start;
    }
    return 0;
}

int ParseEjectParams(int nparam, char** param, CommandLine& cmdl) {
    if (nparam < 3)
        return Reject("missing parameter 3 (magazine)\n");
    cmdl.magazine = param[2];
    return 0;
}

int ParseCommandLine(int argc, char** argv, CommandLine& cmdl) {
    cmdl = CommandLine();
    optind = 0;  // a full reset, so that parsing can be repeated in one process
    int rc = ScanOptions(argc, argv, cmdl);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    return ParsePositional(argc - optind, argv + optind, cmdl);
}

void PrintHelp() {
    printf("trovadex version %s\n\n", TROVADEX_VERSION);
    static const char* const lines[] = {
        "USAGE:",
        "",
        "  trovadex [options] config_file command slot device drive",
        "    Perform Bacula Autochanger API command for virtual",
        "    changer defined by trovadex configuration file",
        "    'config_file' using 'slot', 'device', and 'drive'",
        "  trovadex [options] config_file LISTMAGS",
        "    API extension to list info on all defined magazines.",
        "  trovadex [options] config_file CREATEVOLS mag_ndx count [start] [CREATEVOLS options]",
        "    API extension to create 'count' empty volume files on the magazine at",
        "    index 'mag_ndx'. If specified, 'start' is the lowest integer to use in",
        "    appending integers to the label prefix when generating volume names.",
        "  trovadex [options] config_file REFRESH",
        "    API extension to issue an Update Slots command in bconsole if a change",
        "    in the virtual slot to volume file mapping is detected. The --force flag",
        "    forces the bconsole call regardless detected changes.",
        "  trovadex [options] config_file CHECK",
        "    API extension to report, one line each, what keeps the configuration from",
        "    working: the file, user and group, work and log directories, magazines,",
        "    console and locks. Changes nothing; exits 1 when something is wrong.",
        "  trovadex [options] config_file WATCH",
        "    API extension that keeps running and does what REFRESH does whenever a",
        "    magazine's file system is mounted or unmounted, or a magazine directory",
        "    comes, goes or gains or loses volumes. One per changer; ends on SIGTERM.",
        "  trovadex [options] config_file EJECT magazine",
        "    API extension for taking a disk away: releases the drives that hold",
        "    volumes of the magazine (its index as LISTMAGS shows it, or its string",
        "    as configured), tells Bacula its volumes are out of the changer, syncs",
        "    and, run by root, unmounts it. Exits 1 when a job uses one of the drives.",
        "  trovadex --version",
        "    print version info",
        "  trovadex --help",
        "    print help",
        "",
        "General options:",
        "    -u, --user=uid       user to run as (when invoked by root)",
        "    -g, --group=gid      group to run as (when invoked by root)",
        "",
        "CREATEVOLS command options:",
        "    -l, --label=string   string to use as a prefix for determining the",
        "                         barcode label of the volume files created. Labels",
        "                         will be of the form 'string'N, where N is a",
        "                         4 digit integer with leading zeros. The magazine",
        "                         name is used as the prefix string by default.",
        "    --pool=string        Overrides the default pool that new volumes should",
        "                         be placed into when labeling newly created volumes.",
        "",
        "REFRESH command options:",
        "    --force              Force a bconsole update slots command to be invoked",
        "",
    };
    for (const char* line : lines)
        printf("%s\n", line);
    printf("Report bugs to %s.\n", TROVADEX_BUG_REPORT);
}

void PrintVersion() {
    printf("%s version %s\n", "trovadex", TROVADEX_VERSION);
    printf("\n%s.\n", TROVADEX_NOTICE);
}

void ApplyCommandLineOverrides(const CommandLine& cmdl, TrovadexConfig& conf) {
    if (!cmdl.runas_user.empty())
        conf.user = cmdl.runas_user;
    if (!cmdl.runas_group.empty())
        conf.group = cmdl.runas_group;
    if (!cmdl.pool.empty())
        conf.def_pool = cmdl.pool;
}
