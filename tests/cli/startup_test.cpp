// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up through the real binary: configuration, overrides, privilege drop, log file, work dir.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "testsupport.h"

using namespace testsupport;

namespace {

// Shared setup for the start-up tests. googletest builds a new object for each test, so tests
// never see each other's files, but the cases looped over inside one test share a single directory
// and have to clean up between rounds. A test writes the configuration, runs the real binary
// through RunTrovadex, then looks at the exit status, both output streams and what is left on
// disk.
class StartUp : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    TempDir tmp;
    std::string cfg = tmp / "changer.conf";
    // Only the name is set here. The directory is left for the run to create, which lets tests
    // check its mode or its absence.
    std::string work = tmp / "work";
    std::string log = tmp / "trovadex.log";

    // A configuration with a magazine, the given extra lines, and no console.
    void Config(const std::string& extra, bool with_paths = true) {
        // The / binds tighter than +, so tmp / "mag0" is joined to a path before the surrounding
        // text is added.
        std::string text = "magazine = " + tmp / "mag0" + "\nbconsole = \"\"\n";
        if (with_paths)
            text += "work dir = " + work + "\nlogfile = " + log + "\n";
        // The extra lines go last because a later line replaces an earlier one for the same
        // keyword. That is how a test overrides the logfile, work dir or bconsole set above.
        text += "user = root\ngroup = root\n" + extra;
        WriteFile(cfg, text);
    }
};

// Matches for example "Jan  5 03:04:05:  [123]: text": the day may be padded with a blank, and two
// blanks stand before the bracketed number.
const std::regex kLogLine(
    R"([A-Z][a-z]{2} [0-9 ][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}:  \[[0-9]+\]: .*)");

// Every line of text is a log line with the time-stamp format.
void ExpectLogLines(const std::string& text) {
    // Empty text passes without a check, so callers that need a line must test for one themselves.
    // The ASSERT leaves only this function, not the test that called it.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "unterminated log line";
        std::string line = text.substr(pos, nl - pos);
        EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
        pos = nl + 1;
    }
}

// The refusal shared by the storage and pool keywords, without time stamp or line end; callers add
// the "\n".
std::string NotQuotable(const std::string& keyword) {
    return "config file keyword '" + keyword +
           "' must not contain a double quote, a backslash or a control character";
}

TEST_F(StartUp, ConfigurationFailuresAreLoggedToStandardError) {
    struct Case {
        std::string name;
        std::string content;  // empty: no file at all
        std::string message;
    } cases[] = {
        {"missing file", "", "could not access config file " + cfg + ": " + strerror(ENOENT)},
        // The reader's own reason follows where it stopped.
        {"syntax error", "magazine = /x\nuser bacula\n",
         "Parse error in " + cfg + " at line 2: invalid keyword on line 2"},
        {"unknown keyword", "magazine = /x\n\nlog levle = 1\n",
         "Parse error in " + cfg + " at line 3: unknown keyword 'loglevle' on line 3"},
        {"stray CR", "magazine = /x\r\nuser = a\rb\n",
         "could not open config file  " + cfg + ": file i/o error"},
        {"unclosed quote", "magazine = /x\nuser = O'Brien\n",
         "could not open config file  " + cfg + ": file i/o error"},
        {"no magazine", "user = x\n", "config file keyword 'magazine' must appear at least once"},
        {"empty magazine", "magazine = /x\nmagazine = \"  \"\n",
         "config file keyword 'magazine' cannot be set to the empty string"},
        {"log level 8", "magazine = /x\nlog level = 8\n",
         "config file keyword 'log level' must specify a value between 0 and 7 inclusive"},
        {"log level -1", "magazine = /x\nLogLevel = -1\n",
         "config file keyword 'log level' must specify a value between 0 and 7 inclusive"},
        {"empty work dir", "magazine = /x\nwork dir = ' '\n",
         "config file keyword 'work dir' must specify a non-empty string"},
        {"empty logfile", "magazine = /x\nlogfile = \"\"\n",
         "config file keyword 'logfile' must specify a non-empty string"},
        {"empty storage", "magazine = /x\nstorage resource = \"\"\n",
         "config file keyword 'storage resource' must specify a non-empty string"},
        {"empty user", "magazine = /x\nuser = ''\n", "keyword 'user' value cannot be empty"},
        {"empty group", "magazine = /x\ngroup = ''\n", "keyword 'group' value cannot be empty"},
        {"empty pool", "magazine = /x\ndefault pool = ''\n",
         "keyword 'default pool' value cannot be empty"},
        // Both go inside double quotes into the console's commands.
        {"double quote in storage", "magazine = /x\nstorage resource = 'Disk\" drive=\"1'\n",
         NotQuotable("storage resource")},
        {"backslash in storage", "magazine = /x\nstorage resource = 'Disk\\\\'\n",
         NotQuotable("storage resource")},
        {"line end in storage", "magazine = /x\nstorage resource = \"Disk\\nstatus dir\"\n",
         NotQuotable("storage resource")},
        {"tab in storage", "magazine = /x\nstorage resource = \"Disk\\tOne\"\n",
         NotQuotable("storage resource")},
        {"double quote in pool", "magazine = /x\ndefault pool = 'Full\"'\n",
         NotQuotable("default pool")},
        {"control byte in pool", "magazine = /x\ndefault pool = \"Full\\x01\"\n",
         NotQuotable("default pool")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, so that a case with empty content really runs without
        // one.
        unlink(cfg.c_str());
        if (!c.content.empty())
            WriteFile(cfg, c.content);
        RunResult r = RunTrovadex({cfg, "listmags"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ExpectLogLines(r.err);
        // Cuts the prefix after the first "]: ", so "Jan  5 03:04:05:  [123]: text" leaves "text".
        // Comparing all that remains, line end included, also proves that no second line was
        // logged.
        std::string msg = r.err.substr(r.err.find("]: ") + 3);
        EXPECT_EQ(msg, c.message + "\n");
    }
}

TEST_F(StartUp, AcceptedConfigurationRunsTheCommand) {
    MakeDir(tmp / "mag0");
    Config("");
    RunResult r = RunTrovadex({cfg, "listmags"});
    EXPECT_EQ(r.err, "");
    // An empty magazine is listed with volume count 0 and start slot 0.
    EXPECT_EQ(r.out, "0:0:0:" + tmp / "mag0" + "\n");
    EXPECT_EQ(r.status, 0);
    // Nothing in the test made this directory, so the mode is the one the run gave it.
    EXPECT_EQ(FileMode(work), 0750);
}

TEST_F(StartUp, EmptyValueKeepsTheDefaultAndCaseAndBlanksDoNotMatter) {
    MakeDir(tmp / "mag0");
    // "logfile =" with nothing after it is not present, so the default would apply; the later
    // line sets it again. "Work  Dir" reaches "work dir".
    WriteFile(cfg, "MAGAZINE = " + tmp / "mag0" + " # first\nWork  Dir = " + work +
                       "\nlogfile =\nLogFile = " + log +
                       "\nuser = root\ngroup = root\nbconsole = \"\"\nLog Level = 7\n");
    RunResult r = RunTrovadex({cfg, "listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Finding the line in this file shows that the "LogFile" spelling was understood and that the
    // empty "logfile =" before it did no harm.
    EXPECT_TRUE(Contains(ReadFile(log), "==== preforming LISTMAGS command"));
}

TEST_F(StartUp, LogFileInMissingDirectory) {
    MakeDir(tmp / "mag0");
    // This second logfile line overrides the usable one that Config has already written.
    Config("logfile = " + tmp / "nodir/x.log" + "\n");
    RunResult r = RunTrovadex({cfg, "listmags"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // With no log file open, the message reaches standard error bare, without time stamp or
    // process number.
    EXPECT_EQ(r.err, "Error opening opening log file " + tmp / "nodir/x.log" + ": " +
                         strerror(ENOENT) + "\n");
}

// By the time the work directory is set up the log is open, so the reason is logged there and
// standard error gets only a general line.
TEST_F(StartUp, UnusableWorkDirectory) {
    struct Case {
        std::string name, work_dir, message;
    } cases[] = {
        {"parent missing", tmp / "a/b",
         "could not create work directory '" + tmp / "a/b" + "': " + strerror(ENOENT)},
        {"a file in the way", tmp / "file/sub",
         "could not access work directory '" + tmp / "file/sub" + "': " + strerror(ENOTDIR)},
    };
    // A regular file used as a path component makes the system answer ENOTDIR, while "a/b" fails
    // with ENOENT because its parent is missing.
    WriteFile(tmp / "file", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one line in the log, so the lines of the case before must go.
        unlink(log.c_str());
        Config("work dir = " + c.work_dir + "\n");
        RunResult r = RunTrovadex({cfg, "listmags"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR! configuration file error\n");
        std::vector<std::string> lines = LogMessages(log);
        // Has to be an ASSERT: lines[0] below must exist.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.message);
    }
}

TEST_F(StartUp, UnreadableConsoleConfigDisablesTheConsole) {
    MakeDir(tmp / "mag0");
    // One volume is enough to give the first run a slot change to report.
    WriteFile(tmp / "mag0/A0001", "");
    // A console that would fail loudly if it were run.
    Config("bconsole = /bin/false\nbconsole config = " + tmp / "missing.conf" +
           "\nlog level = 4\n");
    RunResult r = RunTrovadex({cfg, "refresh"});
    // Losing the console is not an error; the command itself still succeeds.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = LogMessages(log);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cannot read bconsole config file. Disabling Bacula interaction.");
    // No console: the first run's slot change is only logged.
    EXPECT_TRUE(Contains(ReadFile(log), "WARNING! 'update slots' needed in bconsole pid="));
}

// A storage name or pool that could end its quotes in a console command is refused before
// anything runs: no console, no volume, no work directory. A stand-in console records each call.
TEST_F(StartUp, NamesThatCouldInjectConsoleCommandsStartNoConsole) {
    MakeDir(tmp / "mag0");
    WriteFile(tmp / "mag0/A0001", "");
    const std::string calls = tmp / "calls";
    // The shell creates the calls file through the redirection even when nothing is sent, so its
    // mere existence shows that the console was started. It needs mode 0755 to be executable.
    WriteFile(tmp / "bconsole", "#!/bin/sh\ncat >> '" + calls + "'\n", 0755);
    // Compared with the whole of standard error: a bad flag is reported bare, while a bad
    // configuration value comes as a log line.
    const std::string bad_pool =
        "flag --pool must not contain a double quote, a backslash or a control character\n";
    struct Case {
        std::string name, extra;
        std::vector<std::string> args;
        int status;
        std::string err;  // standard error; a log line for the configuration's refusals
        std::string console;
    } cases[] = {
        {"storage name with a double quote",
         "storage resource = 'Disk\" drive=\"1'\n",
         {"createvols", "0", "1"},
         1,
         NotQuotable("storage resource"),
         ""},
        {"pool with a line end",
         "default pool = \"Full\\nstatus dir\"\n",
         {"createvols", "0", "1"},
         1,
         NotQuotable("default pool"),
         ""},
        {"--pool with a double quote",
         "",
         {"createvols", "0", "1", "--pool", "Full\" barcodes\nyes\nlabel pool=\"x"},
         1,
         bad_pool,
         ""},
        {"--pool with a backslash", "", {"createvols", "0", "1", "--pool", "a\\"}, 1, bad_pool, ""},
        // The stand-in does run when the names are sound: blanks are fine inside the quotes.
        {"sound names",
         "storage resource = Disk Store\n",
         {"createvols", "0", "1", "-l", "T", "--pool", "Full Pool"},
         0,
         "",
         "update slots storage=\"Disk Store\" drive=\"0\"\n"
         "label storage=\"Disk Store\" pool=\"Full Pool\" drive=\"0\" slots=2 barcodes\nyes\n\n"},
    };
    // The case with sound names has to stay last. It creates the work directory and may add a
    // volume, and the refused cases check that there is no work directory and that A0001 is the
    // only volume. Its label command says slots=2 because A0001 already holds slot 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A record from an earlier case would look like a console started by this one.
        unlink(calls.c_str());
        WriteFile(cfg, "magazine = " + tmp / "mag0" + "\nwork dir = " + work + "\nlogfile = " +
                           log + "\nuser = root\ngroup = root\nbconsole = " + tmp / "bconsole" +
                           "\n" + c.extra);
        std::vector<std::string> args = {cfg};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunTrovadex(args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            // The stand-in answers nothing, so the commands count as not carried out and the
            // administrator is told so; nothing else may reach standard error.
            EXPECT_TRUE(r.err.empty() ||
                        r.err.rfind("WARNING! these console commands did not reach Bacula", 0) == 0)
                << r.err;
            EXPECT_EQ(ReadFile(calls), c.console);
            continue;
        }
        // Picks the form of the refusal: the flag's text as it stands, or the configuration's text
        // behind a log prefix.
        if (c.err == bad_pool) {
            EXPECT_EQ(r.err, c.err);
        } else {
            // The offset taken from find on the next line is only meaningful when the prefix is
            // there.
            ASSERT_NE(r.err.find("]: "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.substr(r.err.find("]: ") + 3), c.err + "\n");
        }
        EXPECT_FALSE(FileExists(calls)) << "the console was started";
        EXPECT_EQ(ListDir(tmp / "mag0"), std::vector<std::string>{"A0001"});
        // The refusal has to come before the work directory is created.
        EXPECT_FALSE(FileExists(work));
    }
}

TEST_F(StartUp, RootSwitchesUserBeforeOpeningTheLog) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to switch users";
    struct passwd* pw = getpwnam("nobody");
    struct group* gr = getgrnam("nogroup");
    if (!pw || !gr)
        GTEST_SKIP() << "no user nobody or group nogroup";
    // Copied at once, since getpwnam and getgrnam return pointers to storage that later calls may
    // overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = gr->gr_gid;
    // The user's own directories: the runs trust no directory that others may write.
    MakeDir(tmp / "mag0");
    MakeDir(tmp / "logs");
    // The temporary directory itself changes hands too, because the switched user must create the
    // work directory inside it.
    for (const std::string& dir : {tmp.path(), tmp / "mag0", tmp / "logs"})
        ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    std::string userlog = tmp / "logs/t.log";
    // No group is set here; it comes from -g on the command line.
    WriteFile(cfg, "magazine = " + tmp / "mag0" + "\nwork dir = " + work +
                       "\nlogfile = " + userlog + "\nbconsole = \"\"\nuser = nobody\n");
    RunResult r = RunTrovadex({"-u", "nobody", "-g", "nogroup", cfg, "listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(userlog.c_str(), &st), 0);
    // A new file belongs to the user who creates it, so a log owned by nobody shows that the
    // switch came before the log was opened.
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    ASSERT_EQ(stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must
    // therefore be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // A log file the switched user may not write fails the run that root started.
    MakeDir(tmp / "rootonly", 0700);
    // The directory stays with root at mode 0700, so the open fails with EACCES only if root's
    // rights are already gone. This time user and group both come from the file.
    WriteFile(cfg, "magazine = " + tmp / "mag0" + "\nwork dir = " + work +
                       "\nlogfile = " + tmp / "rootonly/t.log" +
                       "\nbconsole = \"\"\nuser = nobody\ngroup = nogroup\n");
    r = RunTrovadex({cfg, "listmags"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening opening log file " + tmp / "rootonly/t.log" + ": " +
                         strerror(EACCES) + "\n");

    // The file still names the valid user nobody, so this failure shows that -u takes precedence.
    r = RunTrovadex({"-u", "no-such-user-tvdx", cfg, "listmags"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Error -?[0-9]+ attempting to run as user 'no-such-user-tvdx'")))
        << r.err;
}

}  // namespace

namespace {

// Configuration files that never end, or hold one endless line, are refused in bounded memory.
TEST_F(StartUp, EndlessOrBinaryConfigurationIsRefused) {
    struct Case {
        std::string name, path, content, message;
    } cases[] = {
        {"endless NUL bytes", "/dev/zero", "",
         "Parse error in /dev/zero at line 1: syntax error on line 1"},
        {"one endless line", cfg, "magazine = " + std::string(1 << 20, 'a') + "\n",
         "Parse error in " + cfg + " at line 1: syntax error on line 1"},
        {"endless comment", cfg, "magazine = /x\n#" + std::string(17 << 20, 'c') + "\n",
         "could not open config file  " + cfg + ": file i/o error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty content means that the path is used as it is; /dev/zero must not be written to.
        if (!c.content.empty())
            WriteFile(c.path, c.content);
        RunResult r = RunTrovadex({c.path, "listmags"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_NE(r.err.find("]: "), std::string::npos) << r.err;
        // The full comparison keeps the endless input itself out of the message.
        EXPECT_EQ(r.err.substr(r.err.find("]: ") + 3), c.message + "\n");
    }
}

}  // namespace
