// SPDX-License-Identifier: GPL-3.0-or-later
// TrovadexConfig: defaults, derived paths, overriding keywords and validation.
#include "changerconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "buildconfig.h"
#include "loghandler.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

// Both directories are fixed at build time, so the expected paths are assembled from the same
// macros. A build configured with other directories then still passes.
const std::string kStateDir = TROVADEX_STATE_DIR;
const std::string kLogDir = TROVADEX_LOG_DIR;

// Gives a test its own directory for the config file and sends the global vlog to an anonymous
// temporary file, so that Read() and PrepareWorkDirAndConsole() can be judged by their log lines
// as well as by their results.
class ChangerConfig : public ::testing::Test {
protected:
    TempDir tmp;
    // Initialised from tmp, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    std::string cfg = tmp / "c.conf";
    FILE* logfs = nullptr;

    void SetUp() override {
        logfs = tmpfile();
        // Level 7 is the highest that the 'log level' keyword accepts, which keeps the messages
        // the tests look for from being filtered out.
        vlog.OpenLog(logfs, 7);
    }
    void TearDown() override {
        // vlog outlives the test. It has to be pointed back at stderr before the file is closed,
        // or it would go on holding a closed stream.
        vlog.OpenLog(stderr, 3);
        fclose(logfs);
    }
    // Returns what was logged since SetUp(). The flush brings buffered lines into the file and the
    // rewind starts at its beginning. Reading on to end of file leaves the position at the end, so
    // later log lines are appended and not written over earlier ones.
    std::string Logged() {
        fflush(logfs);
        rewind(logfs);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, logfs)) > 0)
            s.append(buf, n);
        return s;
    }
};

TEST_F(ChangerConfig, DefaultsWithOnlyMagazines) {
    TrovadexConfig c;
    // The second value has three spaces before it and two after it; both must go. The repeated
    // keyword adds to the list in file order, while the other settings keep their defaults.
    WriteFile(cfg, "magazine = /m0\nmagazine =   /m1  \n");
    ASSERT_TRUE(c.Read(cfg));
    EXPECT_EQ(c.magazine, (std::vector<std::string>{"/m0", "/m1"}));
    EXPECT_EQ(c.work_dir, std::string(TROVADEX_STATE_DIR) + "/trovadex");
    EXPECT_EQ(c.logfile, std::string(TROVADEX_LOG_DIR) + "/trovadex.log");
    EXPECT_EQ(c.log_level, 3);
    EXPECT_EQ(c.user, "bacula");
    EXPECT_EQ(c.group, "tape");
    EXPECT_EQ(c.bconsole, "/usr/sbin/bconsole");
    EXPECT_EQ(c.bconsole_config, "");
    EXPECT_EQ(c.storage_name, "trovadex");
    EXPECT_EQ(c.def_pool, "Scratch");
}

// The storage name replaces the default name in both derived paths, and a path given explicitly
// wins on its own. In the second case "work dir" yields /w while the log file still becomes
// Vault.log in the log directory.
TEST_F(ChangerConfig, StorageNameRederivesPathsUnlessGiven) {
    struct Case {
        std::string extra, work_dir, logfile;
    } cases[] = {
        {"", kStateDir + "/Vault", kLogDir + "/Vault.log"},
        {"work dir = /w\n", "/w", kLogDir + "/Vault.log"},
        {"logfile = /l.log\nwork dir = /w \n", "/w", "/l.log"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extra);
        TrovadexConfig c;
        // The quotes enclose a leading space, yet the expected name is plain "Vault": stripping
        // also applies inside quotes. The derived paths must be built from the stripped name.
        WriteFile(cfg, "magazine = /m\nStorage Resource = \" Vault\"\n" + k.extra);
        ASSERT_TRUE(c.Read(cfg));
        EXPECT_EQ(c.storage_name, "Vault");
        EXPECT_EQ(c.work_dir, k.work_dir);
        EXPECT_EQ(c.logfile, k.logfile);
    }
}

// A repeated single-valued keyword replaces the earlier value, unlike "magazine", which collects
// them: user goes from "a" to "b", again without the blanks inside its quotes.
TEST_F(ChangerConfig, ValuesAreStrippedAndLastSingleValueWins) {
    TrovadexConfig c;
    WriteFile(cfg,
              "magazine = /m\nuser = a\nuser = ' b '\ngroup = g\nlog level = 7\n"
              "bconsole = \nbconsole config = /etc/x.conf \ndefault pool = Offsite\n");
    ASSERT_TRUE(c.Read(cfg));
    EXPECT_EQ(c.user, "b");
    EXPECT_EQ(c.group, "g");
    EXPECT_EQ(c.log_level, 7);
    // "bconsole =" with nothing after it is not present: the default stays.
    EXPECT_EQ(c.bconsole, "/usr/sbin/bconsole");
    EXPECT_EQ(c.bconsole_config, "/etc/x.conf");
    EXPECT_EQ(c.def_pool, "Offsite");
}

// Tells three failures apart: no name given, a name that does not exist, and a name that exists
// but cannot be read as a file. The directory gets past the access check and fails in the reader.
TEST_F(ChangerConfig, MissingAndUnreadableFiles) {
    TrovadexConfig c;
    EXPECT_FALSE(c.Read(""));
    EXPECT_FALSE(c.Read(tmp / "nope"));
    MakeDir(tmp / "dir");
    EXPECT_FALSE(c.Read(tmp / "dir"));
    std::string log = Logged();
    EXPECT_TRUE(Contains(log, "]: config file not specified\n"));
    EXPECT_TRUE(Contains(
        log, "]: could not access config file " + tmp / "nope" + ": " + strerror(ENOENT) + "\n"));
    // The reader's own reason follows.
    EXPECT_TRUE(
        Contains(log, "]: could not open config file  " + tmp / "dir" + ": file i/o error\n"))
        << log;
    // The same object was used for three failing reads, so failure() is expected to describe the
    // last of them.
    EXPECT_EQ(c.failure().message(),
              "could not open config file  " + tmp / "dir" + ": file i/o error");
}

TEST_F(ChangerConfig, FailedParseLeavesTheSettingsUntouched) {
    TrovadexConfig c;
    WriteFile(cfg, "magazine = /a\nuser = x\nbogus = 1\n");
    EXPECT_FALSE(c.Read(cfg));
    EXPECT_TRUE(c.magazine.empty());
    EXPECT_EQ(c.user, "bacula");
    EXPECT_EQ(c.failure().message(),
              "Parse error in " + cfg + " at line 3: unknown keyword 'bogus' on line 3");
}

// The number at the start of the value counts and the rest is ignored: "4x" gives 4, and "abc",
// with no digits, gives 0. The range is checked on the result, so 8 and -1 are refused. 4294967296
// is 2^32 and is expected to read as 0.
TEST_F(ChangerConfig, LogLevelIsANumberFromZeroToSeven) {
    const char* refused =
        "config file keyword 'log level' must specify a value between 0 and 7 "
        "inclusive";
    struct Case {
        const char* value;
        int level;  // -1: refused
    } cases[] = {
        {"0", 0},   {"7", 7},  {"5 # notices", 5}, {"'6'", 6},        {"4x", 4},
        {"abc", 0}, {"8", -1}, {"-1", -1},         {"4294967296", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        TrovadexConfig c;
        WriteFile(cfg, std::string("magazine = /m\nlog level = ") + k.value + "\n");
        EXPECT_EQ(c.Read(cfg), k.level >= 0);
        if (k.level >= 0)
            EXPECT_EQ(c.log_level, k.level);
        else
            EXPECT_EQ(c.failure().message(), std::string(refused));
    }
}

// A bare "magazine =" drops the values before it, so "/a" followed by it leaves none, and a later
// "/c" starts a new list. A quoted blank is a value instead, stripped to the empty string, and
// gets the other error.
TEST_F(ChangerConfig, MagazinesAreRequiredAndNotEmpty) {
    const char* missing = "config file keyword 'magazine' must appear at least once";
    const char* empty = "config file keyword 'magazine' cannot be set to the empty string";
    struct Case {
        const char* text;
        const char* error;  // nullptr: read
        std::vector<std::string> magazines;
    } cases[] = {
        {"user = x\n", missing, {}},
        {"magazine = /a\nmagazine =\n", missing, {}},
        {"magazine = /a\nmagazine = ' '\n", empty, {}},
        // An empty first value counts as no magazine at all.
        {"magazine = \"\"\nmagazine = /b\n", missing, {}},
        {"magazine = /a\nmagazine =\nmagazine = ' /c '\n", nullptr, {"/c"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        TrovadexConfig c;
        WriteFile(cfg, k.text);
        EXPECT_EQ(c.Read(cfg), k.error == nullptr);
        if (k.error == nullptr)
            EXPECT_EQ(c.magazine, k.magazines);
        else
            EXPECT_EQ(c.failure().message(), std::string(k.error));
    }
}

TEST_F(ChangerConfig, ValidateCreatesWorkDirectoryAndChecksConsoleConfig) {
    TrovadexConfig c;
    c.work_dir = tmp / "work";
    c.bconsole_config = tmp / "missing.conf";
    // A console configuration that cannot be read is no failure: the call still succeeds, but it
    // clears both console settings and logs a warning.
    ASSERT_TRUE(c.PrepareWorkDirAndConsole());
    struct stat st;
    ASSERT_EQ(stat(c.work_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission and special bits and drops the file type that st_mode also
    // carries.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(c.bconsole, "");
    EXPECT_EQ(c.bconsole_config, "");
    EXPECT_TRUE(
        Contains(Logged(), "]: cannot read bconsole config file. Disabling Bacula interaction.\n"));

    // An empty console path turns the console configuration off without a warning.
    TrovadexConfig d;
    // The directory exists by now, made by the first object, so this also shows that an existing
    // work directory is accepted.
    d.work_dir = tmp / "work";
    d.bconsole = "";
    d.bconsole_config = tmp / "missing.conf";
    ASSERT_TRUE(d.PrepareWorkDirAndConsole());
    EXPECT_EQ(d.bconsole_config, "");

    // A readable console configuration keeps the console.
    TrovadexConfig e;
    e.work_dir = tmp / "work";
    WriteFile(tmp / "bc.conf", "x");
    e.bconsole_config = tmp / "bc.conf";
    ASSERT_TRUE(e.PrepareWorkDirAndConsole());
    EXPECT_EQ(e.bconsole, "/usr/sbin/bconsole");
    EXPECT_EQ(e.bconsole_config, tmp / "bc.conf");
}

}  // namespace
