// SPDX-License-Identifier: GPL-3.0-or-later
// Directories that someone other than the configured user or root could re-point: a magazine,
// a directory a volume link leads through, the work directory, the log's directory. Whoever may
// rename what they hold could swap a volume or a drive link for a link to any file, and the
// storage daemon would write there. "Another user" is an unused uid that a forked child
// switches to, with no change to the host's user database.
#include <grp.h>
#include <sys/wait.h>

#include <functional>

#include "changer_fixture.h"

namespace changertest {
namespace {

const uid_t kOther = 54321;  // no account on the host: "uid 54321" in the reasons

// Runs fn in a child that has become uid and gid kOther; whether fn returned true there.
bool AsOtherUser(const std::function<bool()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setgid(kOther) == 0 && setuid(kOther) == 0 && fn();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

#define SKIP_UNLESS_ROOT(why)                          \
    do {                                               \
        if (!testsupport::IsRoot())                    \
            GTEST_SKIP() << "needs root to " << (why); \
    } while (0)

// What every command says about a magazine it refuses: the line at the default log level,
// listmags' standard error, and check's error.
void ExpectRefused(CliChanger& chg, const std::string& mag, const std::string& why) {
    RunResult r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0:::\n");
    EXPECT_EQ(r.err, "magazine 0 is not mounted: " + why + "\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"),
              std::vector<std::string>{"ERROR! magazine 0 not used: " + why})
        << chg.LogText();
    r = chg.Run({"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nerror: magazine 0 (" + mag + ") is not used: " + why + "\n"),
              std::string::npos)
        << r.out;
}

TEST(DirectoryTrust, MagazinesOthersCouldRePointAreRefused) {
    struct Case {
        std::string name;
        bool needs_root;  // to give a directory to another user or group
        // Prepares the changer whose magazine 0 is tmp/top/m0, holding Vol0001, and a file
        // tmp/top/m0/sub/Vol0002 reached by the link Vol0002.
        std::function<void(CliChanger&, const std::string& top, const std::string& m0)> plant;
        std::string why;  // {0} the test directory; empty: the magazine is used
    } cases[] = {
        {"magazine writable by others", false,
         [](CliChanger&, const std::string&, const std::string& m0) { chmod(m0.c_str(), 0777); },
         "the directory {0}/top/m0 is writable by others (mode 0777)"},
        {"sticky magazine writable by others", false,
         [](CliChanger&, const std::string&, const std::string& m0) { chmod(m0.c_str(), 01777); },
         "the directory {0}/top/m0 is writable by others (mode 1777)"},
        {"magazine of another user", true,
         [](CliChanger&, const std::string&, const std::string& m0) {
             ASSERT_EQ(chown(m0.c_str(), kOther, (gid_t)-1), 0);
         },
         "the directory {0}/top/m0 belongs to uid 54321, who is neither the configured user nor "
         "root"},
        {"magazine writable by another group", true,
         [](CliChanger&, const std::string&, const std::string& m0) {
             ASSERT_EQ(chown(m0.c_str(), (uid_t)-1, kOther), 0);
             chmod(m0.c_str(), 0775);
         },
         "the directory {0}/top/m0 is writable by the group gid 54321, which is not the "
         "configured group (mode 0775)"},
        {"magazine writable by the configured group", false,
         [](CliChanger& c, const std::string&, const std::string& m0) {
             c.group = "root";
             ASSERT_EQ(chown(m0.c_str(), (uid_t)-1, 0), 0);
             chmod(m0.c_str(), 0770);
         },
         ""},
        {"directory above writable by others", false,
         [](CliChanger&, const std::string& top, const std::string&) { chmod(top.c_str(), 0777); },
         "the directory {0}/top is writable by others and not sticky (mode 0777)"},
        {"sticky directory above", false,
         [](CliChanger&, const std::string& top, const std::string&) { chmod(top.c_str(), 01777); },
         ""},
        {"directory above of another user", true,
         [](CliChanger&, const std::string& top, const std::string&) {
             ASSERT_EQ(chown(top.c_str(), kOther, kOther), 0);
         },
         "the directory {0}/top belongs to uid 54321, who is neither the configured user nor "
         "root"},
        {"subdirectory a volume link leads through", false,
         [](CliChanger&, const std::string&, const std::string& m0) {
             chmod((m0 + "/sub").c_str(), 0777);
         },
         "the directory {0}/top/m0/sub is writable by others (mode 0777), and the volume link "
         "'Vol0002' leads through it"},
        {"subdirectory no volume link leads through", false,
         [](CliChanger&, const std::string&, const std::string& m0) {
             MakeDir(m0 + "/open", 0777);
         },
         ""},
        {"link to the magazine in a directory others may write", false,
         [](CliChanger& c, const std::string& top, const std::string&) {
             MakeDir(c.tmp / "links", 0777);
             ASSERT_EQ(symlink(top.c_str(), (c.tmp / "links/top").c_str()), 0);
             c.magazines = {c.tmp / "links/top/m0"};
         },
         "the directory {0}/links is writable by others and not sticky (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !testsupport::IsRoot()) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        CliChanger chg;
        chg.extra_config = "log level = 3\n";
        const std::string top = chg.tmp / "top";
        MakeDir(top);
        const std::string m0 = top + "/m0";
        MakeDir(m0);
        chg.magazines = {m0};
        WriteFile(m0 + "/Vol0001", "");
        MakeDir(m0 + "/sub");
        WriteFile(m0 + "/sub/Vol0002", "");
        ASSERT_EQ(symlink("sub/Vol0002", (m0 + "/Vol0002").c_str()), 0);
        c.plant(chg, top, m0);
        if (c.why.empty()) {
            RunResult r = chg.Run({"listmags"});
            EXPECT_EQ(r.out, "0:2:1:" + chg.magazines[0] + "\n") << r.err;
            EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{});
            continue;
        }
        ExpectRefused(chg, chg.magazines[0], Subst(c.why, {chg.tmp.path()}));
    }
}

// The owners come from the configuration file: a run as root, or with --user, judges the
// directories as the storage daemon's runs as the configured user do.
TEST(DirectoryTrust, CommandLineUserDoesNotChangeWhoMayOwnTheDirectories) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    CliChanger chg;
    chg.user = "nobody";
    chg.group = "nogroup";
    const std::string m0 = chg.AddMagazine("m0", {"Vol0001"});
    const std::string m1 = chg.AddMagazine("m1", {"Vol0002"});
    ChownTree(chg.tmp.path(), uid, gid);
    ASSERT_EQ(chown(m1.c_str(), kOther, kOther), 0);
    const std::string why =
        m1 + " belongs to uid 54321, who is neither the configured user nor root";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"listmags"}, {"-u", "root", "listmags"}}) {
        SCOPED_TRACE(args.size() == 1 ? "as nobody" : "--user root");
        RunResult r = chg.Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0:1:1:" + m0 + "\n1:::\n");
        EXPECT_EQ(r.err, "magazine 1 is not mounted: the directory " + why + "\n");
    }
}

// What was seen: in a magazine, or a subdirectory a volume link leads into, that others may
// write, another user renamed the loaded volume and put a link to a file outside in its place,
// and the storage daemon's next write through the drive went there. Such a magazine is never
// used, so no drive leads into it.
TEST(DirectoryTrust, AnotherUserCannotSwapAVolumeForALink) {
    SKIP_UNLESS_ROOT("switch a child to another user");
    for (const char* dir : {"", "/sub"}) {
        SCOPED_TRACE(*dir ? "subdirectory" : "magazine directory");
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0");
        const std::string vols = m0 + dir;
        if (*dir) {
            MakeDir(vols);
            ASSERT_EQ(symlink("sub/Vol0001", (m0 + "/Vol0001").c_str()), 0);
        }
        WriteFile(vols + "/Vol0001", "backup");
        chmod(vols.c_str(), 0777);
        const std::string outside = chg.tmp / "catalog";
        WriteFile(outside, "catalog");
        const std::string line = "ERROR! magazine 0 not used: the directory " + vols +
                                 " is writable by others (mode 0777)" +
                                 (*dir ? ", and the volume link 'Vol0001' leads through it" : "");

        RunResult r = chg.Api("load", "1", "0");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(FileExists(chg.work + "/0"));
        EXPECT_TRUE(chg.Logged(line)) << chg.LogText();
        ASSERT_TRUE(AsOtherUser([&] {
            return rename((vols + "/Vol0001").c_str(), (vols + "/old").c_str()) == 0 &&
                   symlink(outside.c_str(), (vols + "/Vol0001").c_str()) == 0;
        }));
        r = chg.Api("load", "1", "0");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(FileExists(chg.work + "/0"));
        EXPECT_EQ(ReadFile(outside), "catalog");
    }
}

TEST(DirectoryTrust, WorkDirectoryOthersCouldRePointStopsTheRun) {
    struct Case {
        std::string name;
        std::string mode_of;  // relative to the test directory
        mode_t mode;
        std::string work;  // the work directory, relative to the test directory
        std::string why;   // {0} the test directory
    } cases[] = {
        {"work directory writable by others", "work", 0777, "work",
         "the directory {0}/work is writable by others (mode 0777)"},
        {"missing work directory under one writable by others", "top", 0777, "top/work",
         "the directory {0}/top is writable by others and not sticky (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        chg.AddMagazine("m0", {"Vol0001"});
        MakeDir(chg.tmp / c.mode_of, c.mode);
        chmod((chg.tmp / c.mode_of).c_str(), c.mode);
        chg.work = chg.tmp / c.work;
        const std::string why = Subst(c.why, {chg.tmp.path()});
        const std::string line = "ERROR! work directory " + chg.work + " not used: " + why;
        RunResult r = chg.Api("list", "0", "0");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line + "\nERROR! configuration file error\n");
        EXPECT_EQ(chg.LastLog(), std::vector<std::string>{line});
        EXPECT_EQ(ListDir(chg.tmp / c.mode_of), std::vector<std::string>{}) << "nothing made";
        r = chg.Run({"check"});
        EXPECT_NE(r.out.find("\nerror: work directory " + chg.work + " not used: " + why + "\n"),
                  std::string::npos)
            << r.out;
    }
}

// Seen: another user's log directory, from which that user redirected the log through a link.
TEST(DirectoryTrust, LogDirectoryOthersCouldRePointStopsTheRun) {
    SKIP_UNLESS_ROOT("give the log directory to another user");
    CliChanger chg;
    chg.AddMagazine("m0", {"Vol0001"});
    const std::string logs = chg.tmp / "logs";
    MakeDir(logs, 0755);
    ASSERT_EQ(chown(logs.c_str(), kOther, kOther), 0);
    chg.log = logs + "/trovadex.log";
    const std::string why = "the directory " + logs +
                            " belongs to uid 54321, who is neither the configured user "
                            "nor root";
    RunResult r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR! log file " + chg.log + " not used: " + why + "\n");
    EXPECT_EQ(ListDir(logs), std::vector<std::string>{});
    EXPECT_FALSE(FileExists(chg.work));
    r = chg.Run({"check"});
    EXPECT_NE(r.out.find("\nerror: log file " + chg.log + " not used: " + why + "\n"),
              std::string::npos)
        << r.out;

    chmod(logs.c_str(), 0777);
    ASSERT_EQ(chown(logs.c_str(), 0, 0), 0);
    r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR! log file " + chg.log + " not used: the directory " + logs +
                         " is writable by others (mode 0777)\n");
}

// The log is never written through a link put in its place.
TEST(DirectoryTrust, LogFileIsNotOpenedThroughALink) {
    CliChanger chg;
    chg.AddMagazine("m0", {"Vol0001"});
    const std::string logs = chg.tmp / "logs";
    MakeDir(logs);
    const std::string elsewhere = chg.tmp / "elsewhere";
    WriteFile(elsewhere, "kept\n");
    chg.log = logs + "/trovadex.log";
    ASSERT_EQ(symlink(elsewhere.c_str(), chg.log.c_str()), 0);
    RunResult r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening opening log file " + chg.log + ": " + strerror(ELOOP) + "\n");
    EXPECT_EQ(ReadFile(elsewhere), "kept\n");
    r = chg.Run({"check"});
    EXPECT_NE(r.out.find("\nerror: log file " + chg.log +
                         " is a symbolic link, which the runs do not follow\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace changertest
