// SPDX-License-Identifier: GPL-3.0-or-later
// The command line through the real binary: texts, rejections and exit statuses.
#include <gtest/gtest.h>

#include "buildconfig.h"
#include "testsupport.h"

using testsupport::RunResult;
using testsupport::RunTrovadex;

namespace {

// Runs the built trovadex binary with chosen arguments and compares its exit status, standard
// output and standard error with what is expected. UsageText and VersionText put the two long
// texts together from build macros, and the tests that compare whole texts share them. Help and
// version must print their text with status 0 and an empty standard error. A rejection must print
// the usage text on standard output, its reason on standard error, and give status 1. Output that
// cannot be written is tested through a shell, because that test needs a redirection.
std::string UsageText() {
    // The version macro is joined to its neighbours as adjacent string literals, so it must itself
    // expand to a literal. Starting from a std::string is what lets the later + operators append
    // plain literals. The raw string is compared byte for byte, blanks and line ends included, so
    // a change to the program's help needs the same change here.
    return std::string("trovadex version " TROVADEX_VERSION "\n\n") +
           R"(USAGE:

  trovadex [options] config_file command slot device drive
    Perform Bacula Autochanger API command for virtual
    changer defined by trovadex configuration file
    'config_file' using 'slot', 'device', and 'drive'
  trovadex [options] config_file LISTMAGS
    API extension to list info on all defined magazines.
  trovadex [options] config_file CREATEVOLS mag_ndx count [start] [CREATEVOLS options]
    API extension to create 'count' empty volume files on the magazine at
    index 'mag_ndx'. If specified, 'start' is the lowest integer to use in
    appending integers to the label prefix when generating volume names.
  trovadex [options] config_file REFRESH
    API extension to issue an Update Slots command in bconsole if a change
    in the virtual slot to volume file mapping is detected. The --force flag
    forces the bconsole call regardless detected changes.
  trovadex [options] config_file CHECK
    API extension to report, one line each, what keeps the configuration from
    working: the file, user and group, work and log directories, magazines,
    console and locks. Changes nothing; exits 1 when something is wrong.
  trovadex [options] config_file WATCH
    API extension that keeps running and does what REFRESH does whenever a
    magazine's file system is mounted or unmounted, or a magazine directory
    comes, goes or gains or loses volumes. One per changer; ends on SIGTERM.
  trovadex [options] config_file EJECT magazine
    API extension for taking a disk away: releases the drives that hold
    volumes of the magazine (its index as LISTMAGS shows it, or its string
    as configured), tells Bacula its volumes are out of the changer, syncs
    and, run by root, unmounts it. Exits 1 when a job uses one of the drives.
  trovadex --version
    print version info
  trovadex --help
    print help

General options:
    -u, --user=uid       user to run as (when invoked by root)
    -g, --group=gid      group to run as (when invoked by root)

CREATEVOLS command options:
    -l, --label=string   string to use as a prefix for determining the
                         barcode label of the volume files created. Labels
                         will be of the form 'string'N, where N is a
                         4 digit integer with leading zeros. The magazine
                         name is used as the prefix string by default.
    --pool=string        Overrides the default pool that new volumes should
                         be placed into when labeling newly created volumes.

REFRESH command options:
    --force              Force a bconsole update slots command to be invoked

Report bugs to )" +
           TROVADEX_BUG_REPORT + ".\n";
}

// Starts with the same version line and blank line as UsageText, then adds the notice; the final
// full stop and newline come from here, not from the macro.
std::string VersionText() {
    return std::string("trovadex version " TROVADEX_VERSION "\n\n") + TROVADEX_NOTICE + ".\n";
}

// Text that could not be written is no success: a full disk or a closed pipe gives status 1.
TEST(CommandLine, TextsThatCannotBeWrittenExitOne) {
    struct Case {
        const char* name;
        // Shell text placed after the quoted path of the binary, not a list of words as in the
        // other tests: the shell splits it at blanks and a row may hold a pipe.
        std::string args;
        // The expected status also picks the set-up: a row with 0 runs without the redirection to
        // /dev/full, any other row gets it.
        int status;
    } cases[] = {
        {"version", "--version", 1},
        {"help", "--help", 1},
        {"usage after a rejection", "cfg nosuchcommand", 1},
        {"version to a working pipe", "--version | cat >/dev/null", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes to /dev/full fail with ENOSPC. The redirection goes last, so the first row runs
        // as: "binary" --version >/dev/full. Standard error is not redirected and can still be
        // checked.
        std::string redirect = c.status == 0 ? "" : " >/dev/full";
        RunResult r = testsupport::Run(
            "/bin/sh", {"-c", std::string("\"") + TROVADEX_BIN + "\" " + c.args + redirect});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            // Error 28 is ENOSPC on Linux. The text is searched for, not compared whole, because
            // the row with the unknown command may have its rejection on standard error as well.
            EXPECT_TRUE(testsupport::Contains(r.err, "ERROR! error 28 writing to standard output"))
                << r.err;
        }
    }
}

// The rows also fix how words are read: the first of --help and --version wins, unique beginnings
// such as --hel are accepted, and options count after the command too. With --version present,
// neither a missing file, an unknown command nor the user x turns the run into a failure.
TEST(CommandLine, HelpAndVersionTextsAreExact) {
    struct Case {
        std::vector<std::string> args;
        bool version;
    } cases[] = {
        {{"--help"}, false},
        {{"--version"}, true},
        {{"--hel"}, false},
        {{"--vers"}, true},
        {{"--version", "--help"}, true},
        {{"--help", "--version"}, false},
        {{"--version", "no-such-file", "nosuchcommand"}, true},
        {{"cfg", "list", "--help"}, false},
        {{"-u", "x", "--version"}, true},
    };
    for (const Case& c : cases) {
        // Reads args[0], so each row here needs at least one word. The word count tells apart rows
        // that begin alike, such as --version alone and --version with --help.
        SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + " words)");
        RunResult r = RunTrovadex(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.version ? VersionText() : UsageText());
        EXPECT_EQ(r.err, "");
    }
}

// Rows with two mistakes fix the order of the checks: unknown options come first, even before a
// later --version, then the command name, then whether -l and after it --pool suits the command,
// and only then the pool's characters. Among the large numbers, 4294967297 is 2^32 + 1 and would
// become 1 in 32 bits, while 4294967296 would become 0.
TEST(CommandLine, RejectsWithMessageUsageAndStatusOne) {
    const std::string kBadPool =
        "flag --pool must not contain a double quote, a backslash or a control character\n";
    struct Case {
        std::vector<std::string> args;
        // The expected end of standard error, and all of it unless it begins with "unknown
        // option". The messages about an unrecognized command have no final newline, and the
        // comparison depends on that.
        std::string err;
    } cases[] = {
        {{}, "missing parameter 1 (config_file)\n"},
        {{"cfg"}, "missing parameter 2 (command)\n"},
        {{"cfg", "lists"}, "'lists' is not a recognized command"},
        {{"cfg", " Lists "}, "' Lists ' is not a recognized command"},
        {{"cfg", ""}, "'' is not a recognized command"},
        {{"cfg", "list", "-l", "x"}, "flag -l not valid for this command\n"},
        {{"cfg", "refresh", "--label=x"}, "flag -l not valid for this command\n"},
        {{"cfg", "list", "--pool", "p"}, "flag --pool not valid for this command\n"},
        {{"cfg", "list", "--pool=p", "-l", "x"}, "flag -l not valid for this command\n"},
        {{"cfg", "bogus", "--pool=p", "-l", "x"}, "'bogus' is not a recognized command"},
        {{"cfg", "list", "--force"}, "flag --force not valid for this command\n"},
        // The pool goes inside double quotes into a console command.
        {{"cfg", "createvols", "0", "1", "--pool=Full\" barcodes\nyes\nlabel pool=\"x"}, kBadPool},
        {{"cfg", "createvols", "0", "1", "--pool", "Full\\"}, kBadPool},
        {{"cfg", "createvols", "0", "1", "--pool", "Full\nstatus dir"}, kBadPool},
        {{"cfg", "createvols", "0", "1", "--pool", "Full\tPool"}, kBadPool},
        {{"cfg", "createvols", "0", "1", "--pool", "Full\x7f"}, kBadPool},
        {{"cfg", "list", "--pool", "a\"b"}, "flag --pool not valid for this command\n"},
        {{"cfg", "createvols", "--force", "0", "1"}, "flag --force not valid for this command\n"},
        {{"cfg", "load"}, "missing parameter 3 (slot number)\n"},
        {{"cfg", "unload"}, "missing parameter 3 (slot number)\n"},
        {{"cfg", "loaded"}, "missing parameter 3 (slot number)\n"},
        {{"cfg", "createvols"}, "missing parameter 3 (magazine index)\n"},
        {{"cfg", "eject"}, "missing parameter 3 (magazine)\n"},
        {{"cfg", "load", "0", "/dev", "0"}, "invalid slot number in parameter 3\n"},
        {{"cfg", "unload", "abc", "/dev", "0"}, "invalid slot number in parameter 3\n"},
        {{"cfg", "load", "1"}, "missing parameter 4 (archive device)\n"},
        {{"cfg", "load", "1", "/dev"}, "missing parameter 5 (drive index)\n"},
        {{"cfg", "loaded", "0", "/dev"}, "missing parameter 5 (drive index)\n"},
        {{"cfg", "load", "1", "/dev", "--", "-1"}, "invalid drive index in parameter 5\n"},
        {{"cfg", "load", "1", "/dev", " 1"}, "invalid drive index in parameter 5\n"},
        {{"cfg", "load", "1", "/dev", "+1"}, "invalid drive index in parameter 5\n"},
        {{"cfg", "load", "1", "/dev", ""}, "invalid drive index in parameter 5\n"},
        {{"cfg", "load", "1", "/dev", "x"}, "invalid drive index in parameter 5\n"},
        {{"cfg", "createvols", "--", "-1", "5"}, "invalid magazine index in parameter 3\n"},
        {{"cfg", "createvols", "0"}, "missing parameter 4 (count)\n"},
        {{"cfg", "createvols", "0", "0"}, "invalid count in parameter 4\n"},
        {{"cfg", "createvols", "0", "x"}, "invalid count in parameter 4\n"},
        // Numbers beyond int are refused, never wrapped onto a small valid one.
        {{"cfg", "load", "4294967297", "/dev", "0"}, "invalid slot number in parameter 3\n"},
        {{"cfg", "unload", "1", "/dev", "4294967296"}, "invalid drive index in parameter 5\n"},
        {{"cfg", "loaded", "1", "/dev", "99999999999999999999"},
         "invalid drive index in parameter 5\n"},
        {{"cfg", "createvols", "4294967296", "1"}, "invalid magazine index in parameter 3\n"},
        {{"cfg", "createvols", "0", "4294967297"}, "invalid count in parameter 4\n"},
        {{"cfg", "createvols", "0", "1", "4294967297"}, "invalid start number in parameter 5\n"},
        {{"-h", "cfg", "list"}, "unknown option -h\n"},
        {{"cfg", "list", "--nosuch"}, "unknown option --nosuch\n"},
        {{"cfg", "load", "1", "/dev", "-1"}, "unknown option -1\n"},
        {{"cfg", "list", "-u"}, "unknown option -u\n"},
        {{"cfg", "list", "--user"}, "unknown option --user\n"},
        {{"cfg", "list", "--force=yes"}, "unknown option --force=yes\n"},
        {{"-x", "--version"}, "unknown option -x\n"},
    };
    for (const Case& c : cases) {
        // Built in a loop because the first row has no words at all. The brackets make empty words
        // and blanks visible: the words cfg and "" give [cfg][].
        std::string label;
        for (const std::string& a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        RunResult r = RunTrovadex(c.args);
        EXPECT_EQ(r.status, 1);
        // The usage text belongs on standard output even for a rejection, which leaves standard
        // error to the reason.
        EXPECT_EQ(r.out, UsageText());
        // Option errors are preceded by the option library's own diagnostic.
        ASSERT_GE(r.err.size(), c.err.size());
        // Compares only the tail. The length assertion must come first: with a shorter standard
        // error the unsigned subtraction would wrap and substr would throw.
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
        // rfind with position 0 can match only at the start, so this is a prefix test. The other
        // messages must be the whole of standard error, with nothing before them.
        if (c.err.rfind("unknown option", 0) != 0) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

}  // namespace
