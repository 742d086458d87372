// SPDX-License-Identifier: GPL-3.0-or-later
// The host-wide semaphores belong to the installation: another local user can neither squat nor
// strand them, and root's runs and the configured user's runs share them whatever the umask.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include "changer_fixture.h"

namespace changertest {
namespace {

const char* const COMMAND_SEM_FILE = "/dev/shm/sem.trovadex-trovadex-command";

TEST(Locks, ForeignOrOpenSemaphoreFilesAreRefusedAtOnce) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    SemaphoresForOtherUser reset;
    const std::string path = COMMAND_SEM_FILE;
    const std::string remedy = "; remove it while no trovadex run is active";
    struct Case {
        std::string name;
        uid_t owner;
        int mode;
        std::string content;
        std::string problem;
    } cases[] = {
        {"another user's file", uid, 0600, std::string(32, '\0'),
         "belongs to nobody:nogroup with mode 0600, not to this run's user root or to root"},
        {"another user's empty file open to all", uid, 0666, "",
         "belongs to nobody:nogroup with mode 0666, not to this run's user root or to root"},
        {"root's file that others may write", 0, 0666, std::string(32, '\0'),
         "(owner root:nogroup, mode 0666) is writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ResetMutexes();
        WriteFile(path, c.content, c.mode);
        ASSERT_EQ(chown(path.c_str(), c.owner, gid), 0);
        CliChanger chg;
        chg.AddMagazine("m0", {"v"});
        RunResult r = chg.Run({"list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string line = "ERROR! named mutex file " + path + " " + c.problem + remedy;
        EXPECT_EQ(r.err, line + "\n");
        EXPECT_EQ(chg.LastLog(), std::vector<std::string>{line});
        EXPECT_EQ(FileMode(path), c.mode) << "the run changed a file it refused";
    }
    testsupport::ResetMutexes();
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    CliChanger chg;
    chg.AddMagazine("m0", {"v"});
    RunResult r = chg.Run({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR! named mutex file " + path + " is not a regular file" + remedy + "\n");
}

// Runs as root (user root, as an administrator might configure) and as the configured user, one
// after the other, under a narrow umask: both get the mutexes.
TEST(Locks, RootAndTheConfiguredUserShareTheSemaphores) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    SemaphoresForOtherUser reset;
    Umask narrow(077);
    CliChanger as_root;
    as_root.AddMagazine("m0", {"v"});
    as_root.extra_config = "group = nogroup\n";
    CliChanger as_user;
    as_user.AddMagazine("m0", {"v"});
    ChownTree(as_user.tmp.path(), uid, gid);
    as_user.user = "nobody";
    const std::vector<std::string> user_args = {"-u", "nobody", "-g", "nogroup", "list"};

    RunResult r = as_root.Run({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(COMMAND_SEM_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
    r = as_user.Run(user_args);
    EXPECT_EQ(r.status, 0) << r.err;

    // The semaphore an earlier version left as root: the user is told, a run as root repairs it.
    testsupport::ResetMutexes();
    {
        Umask old_default(022);
        sem_t* sem = sem_open("/trovadex-trovadex-command", O_CREAT, 0770, 1);
        ASSERT_NE(sem, SEM_FAILED);
        sem_close(sem);
    }
    ASSERT_EQ(FileMode(COMMAND_SEM_FILE), 0750);
    r = as_user.Run(user_args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("ERROR! named mutex file ") + COMMAND_SEM_FILE +
                         " (owner root:root, mode 0750) cannot be opened by this run's user "
                         "nobody; remove it while no trovadex run is active, or let a run as "
                         "root repair it\n");
    r = as_root.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileMode(COMMAND_SEM_FILE), 0660);
    r = as_user.Run(user_args);
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace changertest
