// SPDX-License-Identifier: GPL-3.0-or-later
// The check command through the real binary: one finding per line, the exit status, and nothing
// changed on disk.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "changer_fixture.h"

using namespace changertest;

namespace {

// Standard output without the lock lines, which depend on what earlier runs left in the work
// directory.
std::string WithoutLockLines(const std::string& out) {
    std::istringstream lines(out);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.rfind("ok: lock ", 0) != 0)
            kept += line + "\n";
    }
    return kept;
}

bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

TEST(Check, HealthyChangerPassesAndNothingIsMade) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"A0001", "A0002"});
    RunResult r = chg.Run({"check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(WithoutLockLines(r.out),
              "ok: configuration " + chg.cfg +
                  " read: storage resource trovadex, 1 magazine\n"
                  "ok: user root (uid 0) and group root (gid 0) exist\n"
                  "ok: checking as a storage daemon started with -u root -g root, as no running "
                  "storage daemon names this configuration: uid root, gid root, groups root\n"
                  "ok: work directory " +
                  chg.work +
                  " does not exist yet; the first run makes it\n"
                  "ok: log file " +
                  chg.log +
                  " does not exist yet; the first run makes it\n"
                  "ok: magazine 0 (" +
                  m0 + ") is mounted on " + m0 +
                  ", writable, 2 volumes\n"
                  "ok: no console configured: the commands Bacula needs are only logged\n"
                  "check: the changer can work\n");
    // Only reading: no work directory, no log, no state file, no lock file.
    EXPECT_EQ(ListDir(chg.tmp.path()), (std::vector<std::string>{"changer.conf", "m0"}));
    EXPECT_EQ(ListDir(m0), (std::vector<std::string>{"A0001", "A0002"}));
}

// One planted mistake per row: the line that names it, and whether the changer could still work.
TEST(Check, FindsEachPlantedMistake) {
    struct Row {
        const char* name;
        std::function<void(CliChanger&)> plant;
        std::string line;  // {0} the temporary directory, {1} the configuration file
        int status;
    };
    const std::vector<Row> rows = {
        {"misspelt keyword", [](CliChanger& c) { c.extra_config = "log levle = 5\n"; },
         "error: configuration {1}: Parse error in {1} at line 8: unknown keyword 'loglevle' on "
         "line 8",
         1},
        {"no magazine", [](CliChanger& c) { c.magazines.clear(); },
         "error: configuration {1}: config file keyword 'magazine' must appear at least once", 1},
        {"unknown user", [](CliChanger& c) { c.extra_config = "user = no-such-user-tvdx\n"; },
         "error: user no-such-user-tvdx does not exist", 1},
        {"unknown group", [](CliChanger& c) { c.extra_config = "group = no-such-group-tvdx\n"; },
         "error: group no-such-group-tvdx does not exist", 1},
        {"work directory without parent",
         [](CliChanger& c) { c.extra_config = "work dir = " + c.tmp / "no/work" + "\n"; },
         "error: work directory {0}/no/work does not exist and cannot be made: {0}/no: " +
             std::string(strerror(ENOENT)),
         1},
        {"work directory is a file",
         [](CliChanger& c) {
             WriteFile(c.tmp / "plain", "");
             c.extra_config = "work dir = " + c.tmp / "plain" + "\n";
         },
         "error: work directory {0}/plain cannot be used: {0}/plain is not a directory", 1},
        {"log directory missing",
         [](CliChanger& c) { c.extra_config = "logfile = " + c.tmp / "nodir/x.log" + "\n"; },
         "error: log file {0}/nodir/x.log cannot be opened: {0}/nodir: " +
             std::string(strerror(ENOENT)),
         1},
        {"log file is a directory",
         [](CliChanger& c) { c.extra_config = "logfile = " + c.tmp.path() + "\n"; },
         "error: log file {0} is a directory", 1},
        {"magazine is a file",
         [](CliChanger& c) {
             WriteFile(c.tmp / "m1", "");
             c.magazines.push_back(c.tmp / "m1");
         },
         "error: magazine 1 ({0}/m1) is not used: {0}/m1 is not a directory", 1},
        {"magazine absent", [](CliChanger& c) { c.magazines.push_back(c.tmp / "gone"); },
         "warning: magazine 1 ({0}/gone) is not mounted: {0}/gone does not exist", 0},
        {"names Bacula refuses",
         [](CliChanger& c) { WriteFile(c.magazines[0] + "/two words", ""); },
         "warning: magazine 0: names Bacula does not take as volume names, so it skips them (1): "
         "'two words'",
         0},
        {"link out of the magazine",
         [](CliChanger& c) {
             ASSERT_EQ(symlink("/etc/passwd", (c.magazines[0] + "/passwd").c_str()), 0);
         },
         "warning: magazine 0: symbolic links that are not volumes (1): 'passwd' that leads "
         "outside the magazine directory",
         0},
        {"console that can run", [](CliChanger& c) { c.extra_config = "bconsole = /bin/true\n"; },
         "ok: console can be run as: /bin/true -u 30", 0},
        {"console missing",
         [](CliChanger& c) { c.extra_config = "bconsole = " + c.tmp / "bconsole" + "\n"; },
         "error: console {0}/bconsole cannot be run by root", 1},
        {"console configuration missing",
         [](CliChanger& c) {
             c.extra_config = "bconsole = /bin/true\nbconsole config = " + c.tmp / "b.conf" + "\n";
         },
         "error: console configuration {0}/b.conf is not readable by root (" +
             std::string(strerror(ENOENT)) + "): the changer would not use the console",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger chg;
        chg.AddMagazine("m0", {"A0001"});
        row.plant(chg);
        RunResult r = chg.Run({"check"});
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_TRUE(HasLine(r.out, Subst(row.line, {chg.tmp.path(), chg.cfg}))) << r.out;
        std::string last = row.status == 0
                               ? "check: the changer can work"
                               : "check: 1 error: the changer cannot work as configured";
        EXPECT_TRUE(HasLine(r.out, last)) << r.out;
        EXPECT_FALSE(FileExists(chg.work));
        EXPECT_FALSE(FileExists(chg.log));
    }
}

// A disk mounted read-only is refused with that reason, by check, listmags and createvols.
TEST(Check, ReadOnlyMagazineSaysWhy) {
    if (!testsupport::IsRoot())
        GTEST_SKIP() << "needs root to mount a file system";
    CliChanger chg;
    chg.AddMagazine("m0", {"A0001"});
    const std::string ro = chg.AddMagazine("ro");
    WriteFile(ro + "/R0001", "");
    if (!testsupport::UsingPrivateMounts() ||
        mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own";
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    const std::string why = "no write access to directory " + ro + ": " + strerror(EROFS);

    RunResult r = chg.Run({"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(r.out, "error: magazine 1 (" + ro + ") is not used: " + why)) << r.out;

    r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0:1:1:" + chg.magazines[0] + "\n1:::\n");
    EXPECT_EQ(r.err, "magazine 1 is not mounted: " + why + "\n");
    EXPECT_TRUE(chg.Logged(why)) << chg.LogText();

    r = chg.Run({"createvols", "1", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "magazine 1 is not mounted: " + why + "\n");
    umount2(ro.c_str(), MNT_DETACH);
}

// The checks use the rights of the configured user, as the storage daemon's runs do.
TEST(Check, RunByRootChecksWithTheConfiguredUsersRights) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"A0001"});
    ChownTree(m0, uid, gid);
    MakeDir(chg.work, 0755);
    chg.extra_config = "user = nobody\ngroup = nogroup\n";
    RunResult r = chg.Run({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "error: work directory " + chg.work + " cannot be used: " +
                                   chg.work + " is not writable by nobody: " + strerror(EACCES)))
        << r.out;
    EXPECT_TRUE(
        HasLine(r.out, "ok: magazine 0 (" + m0 + ") is mounted on " + m0 + ", writable, 1 volume"))
        << r.out;

    // Root reads the file; the storage daemon's runs as the user could not.
    ASSERT_EQ(chmod(chg.cfg.c_str(), 0600), 0);
    r = testsupport::RunTrovadex({chg.cfg, "check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "error: configuration " + chg.cfg +
                                   " is not readable by nobody: " + strerror(EACCES)))
        << r.out;
}

// What runs recorded as owed to Bacula is reported with its time and how to clear it; a check
// changes nothing of it. A record of an earlier version counts as owed since it was written.
TEST(Check, ReportsOwedConsoleCommands) {
    CliChanger chg;
    chg.AddMagazine("m0", {"A0001"});
    MakeDir(chg.work, 0750);
    const std::string pending = chg.work + "/console_pending";
    const std::string clear = "warning: to clear them, run 'trovadex " + chg.cfg +
                              " refresh' once the console reaches the director (it sends them), "
                              "or type them in bconsole and delete " +
                              pending;
    const time_t since = 1800000000;
    char when[32];
    struct tm tm;
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", localtime_r(&since, &tm));
    const std::string t = std::to_string(static_cast<long long>(since));
    const std::string owed = std::string("warning: console command owed to Bacula since ") + when;
    struct Row {
        const char* name;
        std::string record;
        std::vector<std::string> lines;
    } rows[] = {
        {"current record",
         "trovadex console_pending 2\nupdate\t" + t + "\nlabel\t" + t +
             "\tInc-Pool\tW0000\tW0001\nout\t" + t + "\tGone-1\nrelease\t" + t + "\t1\n",
         {owed + ": update slots storage=\"trovadex\" drive=\"0\"",
          owed + ": label barcodes into pool Inc-Pool for 2 volumes (W0000, W0001), at the slots "
                 "they have then",
          owed + ": update volume=NAME inchanger=no slot=0 for 1 volume (Gone-1)",
          owed + ": release storage=\"trovadex\" drive=\"1\" slot=0", clear}},
        {"damaged record",
         "trovadex console_pending 2\nlabel\t1\tbad\"pool\n",
         {"warning: " + pending +
          " cannot be read: the next run deletes it, and what it owes is lost"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(pending, row.record);
        RunResult r = chg.Run({"check"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& line : row.lines)
            EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
        EXPECT_EQ(ReadFile(pending), row.record);
    }

    // Written by an earlier version: owed since the file's time.
    WriteFile(pending, "0\tpInc-Pool\n");
    struct timespec times[2] = {{since, 0}, {since, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pending.c_str(), times, 0), 0);
    RunResult r = chg.Run({"check"});
    EXPECT_TRUE(HasLine(r.out, owed + ": label storage=\"trovadex\" pool=\"Inc-Pool\" drive=\"0\" "
                                      "barcodes"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, clear)) << r.out;
}

// A stand-in for a running storage daemon, as /proc shows one: a copy of bash named bacula-sd,
// with "-c CONFIG" on its command line and the user, group and supplementary groups asked for,
// that waits until it is destroyed (it reads its standard input, which the test holds open).
class FakeStorageDaemon {
public:
    FakeStorageDaemon(const TempDir& tmp, const std::string& config, uid_t uid, gid_t gid) {
        Start(tmp, config, uid, gid);
    }
    ~FakeStorageDaemon() {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    FakeStorageDaemon(const FakeStorageDaemon&) = delete;
    FakeStorageDaemon& operator=(const FakeStorageDaemon&) = delete;

    // "bacula-sd pid N", as check names it.
    std::string Name() const { return "bacula-sd pid " + std::to_string(pid_); }

private:
    pid_t pid_ = -1;
    int input_ = -1;

    void Start(const TempDir& tmp, const std::string& config, uid_t uid, gid_t gid) {
        const std::string program = tmp / "bacula-sd", script = tmp / "sd-wait";
        if (!FileExists(program)) {
            ASSERT_EQ(testsupport::Run("/bin/cp", {"/bin/bash", program}).status, 0);
        }
        WriteFile(script, "read -r _\n");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(fds[0], 0);
            dup2(null, 1);
            dup2(null, 2);
            if (setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
                execl(program.c_str(), "bacula-sd", script.c_str(), "-c", config.c_str(),
                      (char*)nullptr);
            _exit(127);
        }
        close(fds[0]);
        input_ = fds[1];
        const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
        EXPECT_TRUE(Eventually([&] { return ReadFile(comm) == "bacula-sd\n"; }))
            << "the stand-in did not start";
    }
};

// A storage daemon configuration whose autochanger uses the changer configuration changer.
std::string SdConf(const std::string& changer) {
    return "Autochanger {\n  Name = DiskChanger\n  Device = Drive-0\n"
           "  Changer Command = \"/usr/bin/trovadex %c %o %S %a %d\"\n"
           "  Changer Device = \"" +
           changer + "\"  # the changer's own file\n}\n";
}

// A changer of user nobody and group root, whose directories nobody owns, and whose
// configuration file is root's, mode 0640, in group gid.
void NobodysChanger(CliChanger& chg, uid_t uid, gid_t nogroup, gid_t gid) {
    chg.AddMagazine("m0", {"A0001"});
    chg.user = "nobody";
    chg.group = "root";
    ChownTree(chg.tmp.path(), uid, nogroup);
    chg.WriteConfig();
    ASSERT_EQ(chown(chg.cfg.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(chg.cfg.c_str(), 0640), 0);
}

// The rights check uses are those of the storage daemon that names the changer: a file that
// only the user's other groups open is an error, which root's own run would not have met.
TEST(Check, ChecksWithTheRightsOfTheStorageDaemonThatUsesTheChanger) {
    uid_t uid;
    gid_t nogroup;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, nogroup);
    CliChanger chg;
    NobodysChanger(chg, uid, nogroup, nogroup);
    WriteFile(chg.tmp / "sd.conf", SdConf(chg.cfg));
    WriteFile(chg.tmp / "other-sd.conf", SdConf(chg.tmp / "other.conf"));
    WriteFile(chg.tmp / "other.conf", "");
    FakeStorageDaemon ours(chg.tmp, chg.tmp / "sd.conf", uid, 0);
    FakeStorageDaemon other(chg.tmp, chg.tmp / "other-sd.conf", uid, nogroup);

    RunResult r = testsupport::RunTrovadex({chg.cfg, "check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(
        HasLine(r.out, "ok: checking as " + ours.Name() + ": uid nobody, gid root, groups root"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "error: configuration " + chg.cfg +
                                   " is not readable by nobody: " + strerror(EACCES) +
                                   "; readable only through group nogroup, which " + ours.Name() +
                                   " does not have"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "check: 1 error: the changer cannot work as configured")) << r.out;
    EXPECT_FALSE(testsupport::Contains(r.out, other.Name())) << r.out;

    ASSERT_EQ(chown(chg.cfg.c_str(), 0, 0), 0);
    r = testsupport::RunTrovadex({chg.cfg, "check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        HasLine(r.out, "ok: checking as " + ours.Name() + ": uid nobody, gid root, groups root"))
        << r.out;
}

// Without a daemon that names the changer, check takes the configured user and group alone, as a
// daemon started with -u and -g has them. (A stand-in whose configuration cannot be read would be
// taken for the changer's by every check on the host, so that case is left to the unit tests.)
TEST(Check, WithoutItsDaemonChecksAsTheConfiguredUserAndGroupAlone) {
    uid_t uid;
    gid_t nogroup;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, nogroup);
    CliChanger chg;
    NobodysChanger(chg, uid, nogroup, nogroup);
    const std::string alone = "a storage daemon started with -u nobody -g root";
    RunResult r = testsupport::RunTrovadex({chg.cfg, "check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "ok: checking as " + alone +
                                   ", as no running storage daemon names this configuration: "
                                   "uid nobody, gid root, groups root"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "error: configuration " + chg.cfg +
                                   " is not readable by nobody: " + strerror(EACCES) +
                                   "; readable only through group nogroup, which " + alone +
                                   " does not have"))
        << r.out;
}

}  // namespace
