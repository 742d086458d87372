// SPDX-License-Identifier: GPL-3.0-or-later
// A changer's locks are files of its own work directory: two changers never meet, root's runs and
// the configured user's runs share them, and no other local user can create, hold or squat them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "changer_fixture.h"

namespace changertest {
namespace {

// A uid that no account has: "another local user", without a change to the user database.
const uid_t STRANGER = 54321;

// Runs fn in a child process as STRANGER; true when fn returned true there.
template <typename Fn>
bool AsStranger(Fn fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(STRANGER) != 0 || setuid(STRANGER) != 0)
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A changer of user nobody, whose files belong to nobody, as a package would set it up.
struct NobodysChanger {
    uid_t uid = 0;
    gid_t gid = 0;
    CliChanger chg;

    void SetUp() {
        chg.user = "nobody";
        chg.group = "nogroup";
        chg.AddMagazine("m0", {"v"});
        MakeDir(chg.work, 0750);
        WriteFile(chg.log, "", 0640);
        ChownTree(chg.tmp.path(), uid, gid);
    }
};

std::string WrongLock(const std::string& path, const std::string& owner, const char* mode) {
    return "ERROR! lock file " + path + " (owner " + owner + ", mode " + mode +
           ") must belong to nobody with mode 0600; a run as root repairs it";
}

// The demo's way (a run as root with user root), then the storage daemon's (the configured
// user), on one changer and on another: each gets its locks, whatever the umask.
TEST(Locks, RootRunAsRootThenRunsAsTheConfiguredUserOfThisAndAnotherChanger) {
    NobodysChanger a, b;
    SKIP_UNLESS_RUNNING_AS_NOBODY(a.uid, a.gid);
    b.uid = a.uid;
    b.gid = a.gid;
    a.SetUp();
    b.SetUp();
    Umask open_to_all(0);

    RunResult r = a.chg.Run({"-u", "root", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(a.chg.CommandLock().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid) << "the changer's user owns it, not root";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // check, run by root, names the file's owner and not its own user.
    r = a.chg.Run({"check"});
    EXPECT_NE(r.out.find("ok: lock " + a.chg.CommandLock() + ": owner nobody, mode 0600\n"),
              std::string::npos)
        << r.out;
    for (CliChanger* chg : {&a.chg, &b.chg}) {
        r = chg->Run({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ListOut({"v"}, 10));
        EXPECT_EQ(r.err, "");
    }
}

// The semaphores of an earlier version, planted by another user and held, and that user's
// attempts on the changer's own locks: no run notices any of it.
TEST(Locks, AnotherUserCanNeitherHoldNorSquatTheLocks) {
    if (!testsupport::IsRoot() || !testsupport::UsingPrivateMounts())
        GTEST_SKIP() << "needs root in a mount namespace of its own";
    // /dev/shm of this test alone: what is planted there never reaches the host's.
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0);
    struct Unmount {
        ~Unmount() { umount2("/dev/shm", MNT_DETACH); }
    } unmount;
    NobodysChanger n;
    SKIP_UNLESS_RUNNING_AS_NOBODY(n.uid, n.gid);
    n.SetUp();
    ASSERT_EQ(n.chg.Run({"list"}).status, 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = fork();
    if (squatter == 0) {
        close(ready[0]);
        if (setgid(STRANGER) != 0 || setuid(STRANGER) != 0)
            _exit(2);
        for (const char* name : {"command", "bconsole"}) {
            std::string path = std::string("/dev/shm/sem.trovadex-trovadex-") + name;
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
            if (fd < 0 || ftruncate(fd, 4096) != 0 || flock(fd, LOCK_EX) != 0)
                _exit(3);
        }
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the squatter could not plant its files";
    close(ready[0]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{squatter};

    const std::string work = n.chg.work;
    EXPECT_FALSE(AsStranger([&] { return open((work + "/command.lock").c_str(), O_RDONLY) >= 0; }))
        << "another user opened the command lock, and so could hold it";
    EXPECT_FALSE(AsStranger([&] {
        return open((work + "/squat.lock").c_str(), O_RDONLY | O_CREAT, 0644) >= 0;
    })) << "another user could create files in the work directory";

    n.chg.StandIn("echo 'Catalog record for Volume \"v\" is up to date.'");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"refresh", "--force"}, {"-u", "root", "listall"}}) {
        SCOPED_TRACE(args.back());
        RunResult r = n.chg.Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(n.chg.Calls(), 1) << "the refresh reached its console";
}

// A lock file that anyone else may open, or that is not the changer's user's own, could be held
// by someone else: runs as the user refuse it, a run as root puts a proper one in its place, and
// a descriptor taken of the old file holds nothing any more.
TEST(Locks, FaultyLockFileIsRefusedByTheUserAndReplacedByRoot) {
    NobodysChanger n;
    SKIP_UNLESS_RUNNING_AS_NOBODY(n.uid, n.gid);
    n.SetUp();
    const std::string lock = n.chg.CommandLock();
    struct Case {
        const char* name;
        uid_t owner;
        int mode;
        std::string refusal;
    } cases[] = {
        {"the user's own, readable by all", n.uid, 0644, WrongLock(lock, "nobody:nogroup", "0644")},
        {"another user's", STRANGER, 0600,
         WrongLock(lock, std::to_string(STRANGER) + ":nogroup", "0600")},
        {"root's", 0, 0600, WrongLock(lock, "root:nogroup", "0600")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(lock.c_str());
        WriteFile(lock, "", c.mode);
        ASSERT_EQ(chown(lock.c_str(), c.owner, n.gid), 0);
        HeldLock planted(lock);
        ASSERT_TRUE(planted.held());

        RunResult r = n.chg.Run({"list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.refusal + "\n");
        EXPECT_EQ(n.chg.LastLog(), std::vector<std::string>{c.refusal});
        EXPECT_EQ(FileMode(lock), c.mode) << "the user's run changed a file it refused";

        r = n.chg.Run({"-u", "root", "list"});
        EXPECT_EQ(r.status, 0) << r.err << " (the old file's holder still blocks)";
        struct stat st;
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, n.uid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        r = n.chg.Run({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    unlink(lock.c_str());
    ASSERT_EQ(symlink("/dev/null", lock.c_str()), 0);
    RunResult r = n.chg.Run({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR! lock file " + lock + " is not a regular file; a run as root repairs it\n");
}

// A member of the changer's group may run it, but may not make its locks: the changer's own runs
// would refuse a lock file of that member's.
TEST(Locks, OnlyTheChangersUserOrRootMakesALockFile) {
    NobodysChanger n;
    SKIP_UNLESS_RUNNING_AS_NOBODY(n.uid, n.gid);
    n.SetUp();
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv to run the changer as another user";
    ASSERT_EQ(chmod(n.chg.tmp.path().c_str(), 0750), 0);
    ASSERT_EQ(chmod(n.chg.work.c_str(), 0770), 0);
    ASSERT_EQ(chmod(n.chg.log.c_str(), 0660), 0);
    n.chg.WriteConfig();
    ChownTree(n.chg.cfg, n.uid, n.gid);
    RunResult r =
        testsupport::Run("/usr/bin/setpriv",
                         {"--reuid=" + std::to_string(STRANGER), "--regid=" + std::to_string(n.gid),
                          "--clear-groups", TROVADEX_BIN, n.chg.cfg, "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR! lock file " + n.chg.CommandLock() +
                         " does not exist yet, and only the changer's user nobody or root may "
                         "make it\n");
    EXPECT_EQ(LockValue(n.chg.CommandLock()), -1);
    r = n.chg.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Once the answer is out, an unusable console lock must not fail the run nor lose what it owes.
TEST(Locks, UnusableConsoleLockLeavesTheCommandsOwed) {
    NobodysChanger n;
    SKIP_UNLESS_RUNNING_AS_NOBODY(n.uid, n.gid);
    n.SetUp();
    n.chg.StandIn("echo unused");
    WriteFile(n.chg.ConsoleLock(), "", 0600);
    ASSERT_EQ(chown(n.chg.ConsoleLock().c_str(), STRANGER, n.gid), 0);

    RunResult r = n.chg.Run({"createvols", "0", "1", "-l", "B"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "creating label 'B0000'\nCreated 1 volume files on magazine 0\n");
    const std::string refusal =
        WrongLock(n.chg.ConsoleLock(), std::to_string(STRANGER) + ":nogroup", "0600");
    EXPECT_TRUE(testsupport::Contains(r.err, refusal + "\n")) << r.err;
    EXPECT_TRUE(
        testsupport::Contains(r.err, "WARNING! the console lock cannot be used, so these wait"))
        << r.err;
    EXPECT_TRUE(testsupport::Contains(n.chg.State("console_pending"), "\tScratch\tB0000\n"))
        << n.chg.State("console_pending");
    EXPECT_EQ(n.chg.Calls(), 0);

    // A run as root repairs the lock and sends what was owed.
    r = n.chg.Run({"-u", "root", "refresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(n.chg.Calls(), 1);
}

}  // namespace
}  // namespace changertest
