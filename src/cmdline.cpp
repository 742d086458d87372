// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmdline.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "buildconfig.h"
#include "changerconfig.h"
#include "commands.h"
#include "kepttexts.h"

namespace {

// Turns the argument vector into a CommandLine in two stages and prints the help and version
// texts. Options are scanned first; the words left over are then read as configuration file,
// command and the command's own parameters. Whether an option suits the command can be judged only
// after the command word is looked up, so scanning just stores the values. A refusal at either
// stage writes its reason to standard error and returns false, while --version and --help end
// parsing before the positional words are looked at.
enum { OPT_VERSION = 1000, OPT_HELP, OPT_POOL, OPT_FORCE };

// The entries with a letter return the same value as the short option, so one case serves both
// spellings. The others return values from 1000 up, which no option character can equal. The
// all-null entry marks the end for getopt_long.
const struct option long_options[] = {
    {"version", no_argument, nullptr, OPT_VERSION}, {"help", no_argument, nullptr, OPT_HELP},
    {"user", required_argument, nullptr, 'u'},      {"group", required_argument, nullptr, 'g'},
    {"label", required_argument, nullptr, 'l'},     {"pool", required_argument, nullptr, OPT_POOL},
    {"force", no_argument, nullptr, OPT_FORCE},     {nullptr, 0, nullptr, 0}};

// The word of the command line that holds the option getopt_long just refused.
const char* OffendingOption(int argc, char** argv) {
    // getopt_long has usually stepped past the refused word, so it sits just before optind. The
    // bounds keep the index inside argv.
    const char* prev = (optind > 0 && optind <= argc) ? argv[optind - 1] : "";
    // An unknown letter inside a group such as -xq leaves optind on that word.
    if (optopt > 0 && optopt < 256 && optind < argc && argv[optind][0] == '-' &&
        strchr(argv[optind], optopt) && !(prev[0] == '-' && strchr(prev, optopt))) {
        // With -xq as the first argument, x is refused while optind is still 1: the word before it
        // is the program name, which does not start with a dash, so argv[1] is the answer.
        return argv[optind];
    }
    // Long options end here: an unknown one leaves optopt at 0, and --force=1 sets it to 1003,
    // beyond the character range tested above.
    return prev;
}

// Option scanning, which --version and --help end; false on a refusal.
bool ScanOptions(int argc, char** argv, CommandLine& cmdl) {
    // An int, because the OPT_ values do not fit a char and -1 marks the end.
    int c;
    // GNU getopt_long by default moves non-option words to the end of argv, so options may also
    // follow the command. A negative number such as -1 would be taken for an option unless --
    // precedes it.
    while ((c = getopt_long(argc, argv, "u:g:l:", long_options, nullptr)) != -1) {
        switch (c) {
            case OPT_VERSION:
                cmdl.print_version = true;
                // Returns at once, so words after --version or --help are not examined, while a
                // bad option ahead of them is still refused.
                return true;
            case OPT_HELP:
                cmdl.print_help = true;
                return true;
            case 'u':
                // A repeated option overwrites the earlier value, so the last one counts.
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
            // An option lacking its required argument, such as -u as the last word, also arrives
            // here.
            default:
                fprintf(stderr, "unknown option %s\n", OffendingOption(argc, argv));
                return false;
        }
    }
    return true;
}

// What refuses the options for the command they go with; null when it accepts them.
const char* FlagRefusal(const CommandLine& cmdl) {
    // Needs cmdl.command to be set, so the lookup must come first.
    unsigned accepted = cmdl.command->flags;
    // An empty value counts as not given: --label= passes with every command.
    if (!cmdl.label_prefix.empty() && !(accepted & FLAG_LABEL))
        return "flag -l not valid for this command\n";
    if (!cmdl.pool.empty() && !(accepted & FLAG_POOL))
        return "flag --pool not valid for this command\n";
    // The pool goes inside double quotes into the label command sent to the console.
    if (!IsConsoleQuotable(cmdl.pool))
        return "flag --pool must not contain a double quote, a backslash or a control character\n";
    if (cmdl.force && !(accepted & FLAG_FORCE))
        return "flag --force not valid for this command\n";
    return nullptr;
}

// param[0] is the configuration file and nparam counts it, so "conf list" gives nparam 2 with the
// command in param[1].
bool ParsePositional(int nparam, char** param, CommandLine& cmdl) {
    if (nparam < 1)
        return Refuse("missing parameter 1 (config_file)\n");
    cmdl.config_file = param[0];
    if (nparam < 2)
        return Refuse("missing parameter 2 (command)\n");
    // The lookup strips and lowercases its own copy of the word, so LISTMAGS finds the listmags
    // row. The pointer refers to a constant table and stays valid for the whole run.
    cmdl.command = FindCommand(param[1]);
    if (cmdl.command == nullptr) {
        fprintf(stderr, TEXT_UNKNOWN_COMMAND, param[1]);
        return false;
    }
    // Checked before the parameters: createvols --force without a magazine index is refused for
    // the flag, not for the missing parameter 3.
    if (const char* refusal = FlagRefusal(cmdl))
        return Refuse(refusal);
    // The parser gets the whole array, so its first own parameter is param[2], called parameter 3
    // in the messages.
    return cmdl.command->parse_params(nparam, param, cmdl);
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, CommandLine& cmdl) {
    // Scanning only sets what it meets, so without this a --force from an earlier parse would
    // persist.
    cmdl = CommandLine();
    optind = 0;  // a full reset, so that parsing can be repeated in one process
    if (!ScanOptions(argc, argv, cmdl))
        return false;
    // The configuration file and command are not filled in here, so a caller must test these two
    // flags before using them.
    if (cmdl.print_version || cmdl.print_help)
        return true;
    // optind is now the first non-option word: "trovadex -u 30 conf list" has argc 5 and optind 3,
    // leaving 2 words.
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
    // Each line goes through %s, so a percent sign in the help text would print as it is.
    for (const char* line : lines)
        printf("%s\n", line);
    printf("Report bugs to %s.\n", TROVADEX_BUG_REPORT);
}

void PrintVersion() {
    printf("%s version %s\n", "trovadex", TROVADEX_VERSION);
    printf("\n%s.\n", TROVADEX_NOTICE);
}
