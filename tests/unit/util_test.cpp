// SPDX-License-Identifier: GPL-3.0-or-later
#include "util.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// A throwaway user with a primary group, a second group for the gname argument, and one
// supplementary group, created for the suite and removed after it.
class BecomeUserTest : public ::testing::Test {
protected:
    // Without root this returns before the names are set, and TearDownTestSuite takes the empty
    // user_ as its sign that nothing was created. SetUp then skips each test.
    static void SetUpTestSuite() {
        if (!testsupport::IsRoot()) {
            return;
        }
        // The process id in the names keeps two runs on the same host from fighting over the same
        // user and groups.
        std::string id = std::to_string(getpid());
        user_ = "tvdxtest" + id;
        primary_ = "tvdxtp" + id;
        chosen_ = "tvdxtg" + id;
        extra_ = "tvdxts" + id;
        // The groups come first because useradd needs the ones named by -g and -G to exist. The
        // user is not made a member of chosen_, so finding that group in a child shows that
        // BecomeUser added it. The chain stops at the first command that fails and leaves ok_
        // false.
        ok_ = testsupport::Run("/usr/sbin/groupadd", {primary_}).status == 0 &&
              testsupport::Run("/usr/sbin/groupadd", {chosen_}).status == 0 &&
              testsupport::Run("/usr/sbin/groupadd", {extra_}).status == 0 &&
              testsupport::Run("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", "-g",
                                                     primary_, "-G", extra_, user_})
                      .status == 0;
    }
    static void TearDownTestSuite() {
        // After a setup that failed halfway the names are already set, so removal is tried for all
        // of them and the result of each command is ignored.
        if (user_.empty()) {
            return;
        }
        // The user has to go before the groups, since groupdel refuses to remove the primary group
        // of an existing user.
        testsupport::Run("/usr/sbin/userdel", {user_});
        for (const std::string& g : {primary_, chosen_, extra_})
            testsupport::Run("/usr/sbin/groupdel", {g});
    }
    void SetUp() override {
        if (!testsupport::IsRoot()) {
            GTEST_SKIP() << "BecomeUser switches users only when started by root";
        }
        // A fatal failure in SetUp keeps the test body from running, so the bodies may rely on the
        // user and groups being there.
        ASSERT_TRUE(ok_) << "could not create the test user and groups";
    }

    // Both lookups use the result without a null check, so they are only for names that exist,
    // such as those SetUp has vouched for.
    static gid_t Gid(const std::string& name) { return getgrnam(name.c_str())->gr_gid; }
    static uid_t Uid(const std::string& name) { return getpwnam(name.c_str())->pw_uid; }

    static std::string user_, primary_, chosen_, extra_;
    static bool ok_;
};

std::string BecomeUserTest::user_, BecomeUserTest::primary_, BecomeUserTest::chosen_,
    BecomeUserTest::extra_;
bool BecomeUserTest::ok_ = false;

// What a process looks like after BecomeUser, seen from inside it.
struct Outcome {
    // Stays -1 when the child ends before it reports: the parent then reads an empty text and the
    // extraction leaves the fields at their defaults.
    int rc = -1;
    uid_t ruid = 0, euid = 0;
    gid_t rgid = 0, egid = 0;
    std::string env;  // HOME, USER and LOGNAME, separated by blanks
    std::vector<gid_t> groups;
};

// Calls BecomeUser in a child (first becoming nobody when as_nobody; with real user nobody and
// effective user root, as a setuid root binary started by nobody, when setuid_root) and reports
// what the child looks like afterwards, as one text line "rc ruid euid rgid egid env groups...".
Outcome DropInChild(const char* uname, const char* gname, bool as_nobody,
                    bool setuid_root = false) {
    Outcome res;
    int p[2];
    if (pipe(p) != 0) {
        return res;
    }
    // Output still buffered here would be copied into the child, and a flush there would print it
    // a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        struct passwd* pw = getpwnam("nobody");
        // Called by root, setuid sets the real, effective and saved user ids together, so the
        // child has no way back to root. The group ids stay as they were.
        if (as_nobody && (pw == nullptr || setuid(pw->pw_uid) != 0)) {
            _exit(1);
        }
        // Only the real user id changes. The effective and saved ids remain 0, which is the state
        // of a setuid root program just after its start.
        if (setuid_root && (pw == nullptr || setresuid(pw->pw_uid, 0, 0) != 0)) {
            _exit(1);
        }
        // Known values let a caller tell whether BecomeUser touched the environment: if it did
        // not, the report holds "/root:root:root".
        setenv("HOME", "/root", 1);
        setenv("USER", "root", 1);
        setenv("LOGNAME", "root", 1);
        int rc = BecomeUser(uname, gname);
        // Blanks separate the fields, while the three environment values are joined by colons so
        // that the parent can read them back as one word. A home directory with a blank in its
        // path would shift the fields after it.
        std::string line = std::to_string(rc) + " " + std::to_string(getuid()) + " " +
                           std::to_string(geteuid()) + " " + std::to_string(getgid()) + " " +
                           std::to_string(getegid()) + " " + getenv("HOME") + ":" + getenv("USER") +
                           ":" + getenv("LOGNAME");
        gid_t list[256];
        int n = getgroups(256, list);
        for (int i = 0; i < n; ++i)
            line += " " + std::to_string(list[i]);
        ssize_t len = static_cast<ssize_t>(line.size());
        _exit(write(p[1], line.data(), line.size()) == len ? 0 : 1);
    }
    // The parent must give up its own write end, or read() would not see the end of the data after
    // the child has exited.
    close(p[1]);
    std::string text;
    char buf[512];
    // Reads until end of file, retrying after a signal. On another error it keeps what has arrived
    // so far. The child is reaped only afterwards, so it cannot be stuck writing to a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n > 0) {
            text.append(buf, n);
        } else if (errno != EINTR) {
            break;
        }
    }
    close(p[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(text);
    in >> res.rc >> res.ruid >> res.euid >> res.rgid >> res.egid >> res.env;
    // Whatever numbers are left on the line are the supplementary groups; the loop ends when the
    // text runs out.
    for (gid_t g; in >> g;)
        res.groups.push_back(g);
    return res;
}

bool Has(const std::vector<gid_t>& v, gid_t g) {
    return std::find(v.begin(), v.end(), g) != v.end();
}

TEST_F(BecomeUserTest, SwitchesToUserGroupAndSupplementaryGroups) {
    Outcome o = DropInChild(user_.c_str(), chosen_.c_str(), false);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.ruid, Uid(user_));
    EXPECT_EQ(o.euid, Uid(user_));
    EXPECT_EQ(o.rgid, Gid(chosen_));
    EXPECT_EQ(o.egid, Gid(chosen_));
    EXPECT_TRUE(Has(o.groups, Gid(extra_))) << "supplementary group of the user";
    EXPECT_TRUE(Has(o.groups, Gid(primary_))) << "the user's own group, as its daemons have it";
    EXPECT_TRUE(Has(o.groups, Gid(chosen_)));
    EXPECT_FALSE(Has(o.groups, 0)) << "root's group must not survive";
    // The home directory comes from the password entry, which records a path even though useradd
    // was told with -M not to create it.
    std::string home = getpwnam(user_.c_str())->pw_dir;
    EXPECT_EQ(o.env, home + ":" + user_ + ":" + user_);
}

// A binary made setuid root runs with the caller's real user id: the effective one decides.
TEST_F(BecomeUserTest, SetuidRootBinaryStartedByAnotherUserIsSwitchedToo) {
    Outcome o = DropInChild(user_.c_str(), chosen_.c_str(), false, true);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.ruid, Uid(user_));
    EXPECT_EQ(o.euid, Uid(user_));
    EXPECT_EQ(o.egid, Gid(chosen_));
    EXPECT_FALSE(Has(o.groups, 0));
}

TEST_F(BecomeUserTest, NoGroupNameUsesPrimaryGroup) {
    // The cast gives both list elements the type const char*; a bare nullptr next to "" would
    // leave the element type of the list undeducible.
    for (const char* gname : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(gname ? "empty group" : "null group");
        Outcome o = DropInChild(user_.c_str(), gname, false);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.euid, Uid(user_));
        EXPECT_EQ(o.rgid, Gid(primary_));
        EXPECT_EQ(o.egid, Gid(primary_));
        EXPECT_TRUE(Has(o.groups, Gid(extra_)));
    }
}

TEST_F(BecomeUserTest, CasesThatChangeNothing) {
    uid_t nobody = Uid("nobody");
    struct Row {
        const char* what;
        const char* uname;
        const char* gname;
        bool as_nobody;
        bool ok;
        uid_t uid;
    };
    const std::string missing_user = user_ + "x";
    const std::string missing_group = chosen_ + "x";
    // Two rows also pin down the order of checks. User root succeeds with a group that does not
    // exist, so the group is not looked up for root. A caller that is not root gets 0 even for a
    // missing user, so the caller's identity is judged before the name.
    const Row rows[] = {
        {"empty user", "", chosen_.c_str(), false, true, 0},
        {"null user", nullptr, nullptr, false, true, 0},
        {"user root, group not looked at", "root", missing_group.c_str(), false, true, 0},
        {"missing user", missing_user.c_str(), "", false, false, 0},
        {"missing group", user_.c_str(), missing_group.c_str(), false, false, 0},
        {"not started by root", user_.c_str(), chosen_.c_str(), true, true, nobody},
        {"not started by root, missing user", missing_user.c_str(), "", true, true, nobody},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Outcome o = DropInChild(row.uname, row.gname, row.as_nobody);
        EXPECT_EQ(o.rc == 0, row.ok) << "rc=" << o.rc;
        EXPECT_EQ(o.ruid, row.uid);
        EXPECT_EQ(o.euid, row.uid);
        if (!row.as_nobody) {
            EXPECT_EQ(o.egid, 0u);
        }
        // This also shows that the child reported at all. For a row that expects failure, the
        // defaults of Outcome (rc -1, ids 0) would satisfy the checks above, but an absent report
        // leaves env empty.
        EXPECT_EQ(o.env, "/root:root:root");
    }
}

// ---- shared file helpers

using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::MakeDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Names = std::vector<std::string>;

// Runs fn in a child, which a hang ends after 60 s: its exit status, or -1 when a signal ended
// it. The child must not use gtest assertions.
int StatusInChild(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The default action of SIGALRM ends the process, which the parent then sees as -1.
        alarm(60);
        // An exit status carries eight bits, so fn has to keep its results within 0 to 255: 256
        // would arrive as 0, and -1 as 255.
        _exit(fn() & 0xff);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The -1 for a child killed by a signal cannot be confused with an exit status, which lies
    // between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The groups are asked for with room for the usual few; a user in more must still get them all.
TEST_F(BecomeUserTest, UserInMoreGroupsThanUsualGetsThemAll) {
    const int many = 100;
    gid_t first = 61000;
    // Looks for a run of 100 unused group ids, one block at a time. If 61005 is taken, for
    // example, the inner loop stops there and the search goes on at 61100.
    while (first < 65000) {
        bool free = true;
        for (int i = 0; i < many && free; ++i)
            free = getgrgid(first + i) == nullptr;
        if (free)
            break;
        first += many;
    }
    // The new lines are appended to the real group file, so the groups made for the suite stay
    // resolvable. Each added group lists the test user as a member.
    std::string groups = ReadFile("/etc/group");
    for (int i = 0; i < many; ++i) {
        groups +=
            "tvdxmany" + std::to_string(i) + ":x:" + std::to_string(first + i) + ":" + user_ + "\n";
    }
    TempDir dir;
    WriteFile(dir / "group", groups);
    // The longer group file only in the child's own mount namespace.
    int status = StatusInChild([&] {
        // The order matters. The child first gets its own mount namespace, then makes all mounts
        // private so that the bind mount does not propagate back to the host, and only then covers
        // /etc/group. A refusal gives 99, which the parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return 99;
        if (BecomeUser(user_.c_str(), "") != 0)
            return 98;
        // The room for 1024 entries exceeds the 100 added groups by far. Should getgroups still
        // fail with -1, the loop does not run, found stays 0 and the child returns 1.
        std::vector<gid_t> list(1024);
        int n = getgroups((int)list.size(), list.data());
        int found = 0;
        for (int i = 0; i < n; ++i)
            found += list[i] >= first && list[i] < first + many;
        return found == many && Has(list, Gid(extra_)) ? 0 : 1;
    });
    if (status == 99)
        GTEST_SKIP() << "no private mount namespace for a longer group file";
    EXPECT_EQ(status, 0) << "98: BecomeUser failed; 1: groups left out";
}

TEST(UtilFilesTest, ReplaceFileCreatesAndReplacesWithMode0640) {
    TempDir dir;
    const std::string path = dir / "state";
    // The mode must not depend on the caller's umask, which must come back unchanged.
    mode_t saved = umask(077);
    // Starts as true so that the check after the first call proves ReplaceFile cleared it.
    bool open_failed = true;
    int created = ReplaceFile(path, "first line\nsecond\n", open_failed);
    EXPECT_FALSE(open_failed);
    // Gives the existing file another mode, so the final check of 0640 shows that a replacement
    // sets the mode and does not take it over from the old file.
    chmod(path.c_str(), 0600);
    int replaced = ReplaceFile(path, "new\n", open_failed);
    // One call does two jobs: it returns the mask that ReplaceFile left behind and puts back the
    // one the test started with, before an expectation can fail.
    mode_t after = umask(saved);
    EXPECT_EQ(created, 0) << strerror(created);
    EXPECT_EQ(replaced, 0) << strerror(replaced);
    EXPECT_FALSE(open_failed);
    EXPECT_EQ(after, 077u);
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(FileMode(path), 0640);
    EXPECT_EQ(ListDir(dir.path()), Names{"state"}) << "no temporary file left";
}

// Each failure in a child, so that a file size limit stays there.
TEST(UtilFilesTest, ReplaceFileFailureKeepsOldFileAndLeavesNoTemporary) {
    struct Row {
        const char* what;
        const char* rel;
        bool forbid_growth;
        int err;
        bool open_failed;
    };
    const Row rows[] = {
        {"directory of the file missing", "missing/state", false, ENOENT, true},
        {"write beyond the file size limit", "state", true, EFBIG, false},
        {"non-empty directory in place of the file", "dir", false, EISDIR, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // Each row gets the same fresh tree, an old state file and a directory holding x, so the
        // checks after the call can demand the exact same contents whichever way the call failed.
        WriteFile(dir / "state", "old\n");
        MakeDir(dir / "dir");
        WriteFile(dir / "dir/x", "x");
        const std::string path = dir / row.rel;
        int status = StatusInChild([&] {
            // With a limit of 0 a file can still be created but not grow, so the failure falls on
            // the write and not on the open. SIGXFSZ must be ignored, because its default action
            // would kill the child before write() could return EFBIG.
            if (row.forbid_growth) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {0, 0};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            // Starts as the opposite of the expected value, so a call that leaves the flag alone
            // is noticed.
            bool open_failed = !row.open_failed;
            int rc = ReplaceFile(path, "new text\n", open_failed);
            // Packs both results into one exit status: the error number doubled, plus the flag in
            // the lowest bit. ENOENT (2) with a failed open gives 5, and EFBIG (27) without one
            // gives 54.
            return rc * 2 + (open_failed ? 1 : 0);
        });
        EXPECT_EQ(status, row.err * 2 + (row.open_failed ? 1 : 0))
            << "rc " << status / 2 << ", open_failed " << status % 2;
        EXPECT_EQ(ReadFile(dir / "state"), "old\n");
        EXPECT_EQ(ListDir(dir.path()), (Names{"dir", "state"}));
        EXPECT_EQ(ListDir(dir / "dir"), Names{"x"});
    }
}

TEST(UtilFilesTest, OpenForReadAndReadFirstLine) {
    enum Kind { kFile, kFifo, kDir, kMissing };
    struct Row {
        const char* what;
        Kind kind;
        std::string content;
        int open_err;  // errno of OpenForRead, 0 when it opens
        int read_err;  // result of ReadFirstLine
        std::string line;
    };
    const Row rows[] = {
        {"first of two lines", kFile, "one\ntwo\n", 0, 0, "one\n"},
        {"line without end", kFile, "last", 0, 0, "last"},
        {"empty file", kFile, "", 0, 0, ""},
        {"FIFO nobody writes to", kFifo, "", 0, 0, ""},
        {"directory", kDir, "", 0, EISDIR, ""},
        {"missing file", kMissing, "", ENOENT, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string path = dir / "f";
        if (row.kind == kFile)
            WriteFile(path, row.content);
        if (row.kind == kDir)
            MakeDir(path);
        if (row.kind == kFifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0640), 0) << strerror(errno);
        }
        // In a child: a blocking open of the FIFO would hang here, not fail.
        int pipefd[2];
        // The exit status can carry only a number, so the line that was read comes back through
        // this pipe.
        ASSERT_EQ(pipe(pipefd), 0);
        int status = StatusInChild([&] {
            close(pipefd[0]);
            FilePtr fs;
            Errno open_err = OpenForRead(path.c_str(), fs);
            // Errors of opening are moved up by 100 to keep them apart from those of reading: a
            // missing file gives 102, while reading a directory gives 21.
            if (open_err != 0)
                return 100 + open_err;
            std::string line;
            int rc = ReadFirstLine(fs.get(), line);
            // The parent reads only after the child has ended, so the line must fit into the
            // pipe's buffer. The few bytes of these rows do.
            bool sent = write(pipefd[1], line.data(), line.size()) == (ssize_t)line.size();
            return sent ? rc : 99;
        });
        // Has to be closed before the loop below, which otherwise would wait for more data from
        // the parent's own write end.
        close(pipefd[1]);
        std::string line;
        char buf[256];
        for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
            line.append(buf, n);
        close(pipefd[0]);
        EXPECT_EQ(status, row.open_err ? 100 + row.open_err : row.read_err);
        EXPECT_EQ(line, row.line);
    }
}

// Changed by the signal handler and read by normal code, hence volatile and of a type that is read
// and written in one piece.
volatile sig_atomic_t interrupts = 0;

void CountInterrupt(int) {
    // Also the hang guard of the child: about ten seconds of ticks.
    if (++interrupts > 50000)
        _exit(98);
}

// A timer interrupts the writer blocked on a full pipe, so write() returns short counts and
// EINTR; every byte must still arrive once and in order.
TEST(UtilFilesTest, WriteAllDeliversEverythingAcrossInterruptedWrites) {
    // 16 MiB is far more than a pipe holds, so the writer has to block again and again. Adding i /
    // 4096 shifts the pattern by one for each block: byte 0 is 0 and byte 4096 is 1, so swapped
    // neighbouring blocks show up.
    std::string data(16 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        struct sigaction sa = {};
        sa.sa_handler = CountInterrupt;  // no SA_RESTART: a blocked write returns early
        sigaction(SIGALRM, &sa, nullptr);
        // The first tick comes after 200 microseconds and then one every 200, about 5000 a second.
        struct itimerval tick = {{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &tick, nullptr);
        int rc = WriteAll(p[1], data.data(), data.size());
        // The timer is stopped before the counter is evaluated. The child exits with the error of
        // WriteAll if there is one, with 97 if no tick arrived, and with 0 otherwise.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        _exit(rc != 0 ? rc : interrupts == 0 ? 97 : 0);
    }
    close(p[1]);
    std::string got;
    got.reserve(data.size());
    char buf[4096];
    // The parent drains the pipe before it waits for the child, since the writer can finish only
    // while somebody reads.
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 97)
        GTEST_SKIP() << "no timer signal arrived while writing";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got.size(), data.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both 16 MiB strings on a
    // mismatch.
    EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST(UtilFilesTest, WriteAllReportsTheErrorOfWrite) {
    struct Row {
        const char* what;
        int err;
    };
    const Row rows[] = {
        {"reader gone", EPIPE}, {"full non-blocking pipe", EAGAIN}, {"closed descriptor", EBADF}};
    // Larger than the usual pipe buffer, so the non-blocking pipe, from which nobody reads, fills
    // up partway and the next write reports EAGAIN.
    const std::string data(1 << 20, 'x');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int status = StatusInChild([&] {
            int p[2];
            if (pipe(p) != 0)
                return 99;
            // Otherwise the default action of SIGPIPE would end the child before WriteAll could
            // return EPIPE.
            signal(SIGPIPE, SIG_IGN);
            if (row.err == EPIPE)
                close(p[0]);
            // The read end stays open in this case; with it closed, the write would fail with
            // EPIPE instead.
            if (row.err == EAGAIN)
                fcntl(p[1], F_SETFL, O_NONBLOCK);
            if (row.err == EBADF)
                close(p[1]);
            return WriteAll(p[1], data.data(), data.size());
        });
        EXPECT_EQ(status, row.err) << strerror(status);
    }
}

// The way to a directory as PathTrustProblem walks it: how it is written (relative, "..", links)
// must not hide a directory that others may write.
TEST(UtilTrustTest, EveryDirectoryOnTheWayIsJudged) {
    testsupport::TempDir tmp;
    testsupport::MakeDir(tmp / "open", 0777);
    testsupport::MakeDir(tmp / "open/d");
    testsupport::MakeDir(tmp / "closed");
    testsupport::MakeDir(tmp / "closed/d");
    testsupport::MakeDir(tmp / "sticky", 01777);
    testsupport::MakeDir(tmp / "sticky/d");
    // Sticky and writable at the same time: accepted for a directory passed on the way, as
    // sticky/d shows, but reported when it is itself the directory asked about.
    testsupport::MakeDir(tmp / "sticky/wide", 01777);
    // The two links cross over. One lies in the open directory and leads to a closed one, the
    // other the reverse, so both the place of a link and the way to its target are put to the
    // test.
    ASSERT_EQ(symlink((tmp / "closed/d").c_str(), (tmp / "open/link").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "open/d").c_str(), (tmp / "closed/link").c_str()), 0);
    const std::string open = "the directory " + tmp / "open" + " is writable by others";
    struct Row {
        std::string path, why;  // why: the start of the reason, empty for none
    } rows[] = {
        {tmp / "closed/d", ""},
        {tmp / "open/d", open + " and not sticky (mode 0777)"},
        {tmp / "open", open + " (mode 0777)"},
        {tmp / "closed/d/../../open/d", open + " and not sticky"},
        {tmp / "open/link", open + " and not sticky"},    // the link's own directory
        {tmp / "closed/link", open + " and not sticky"},  // the target's way
        {tmp / "sticky/d", ""},
        {tmp / "sticky/wide", "the directory " + tmp / "sticky/wide" + " is writable by others"},
        {tmp / "open/missing/deeper", open + " and not sticky"},
        {tmp / "closed/missing/deeper", ""},
    };
    DirOwners owners;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::string why = PathTrustProblem(row.path, owners);
        // Only the start of the reason is compared. For an expected empty reason this comparison
        // holds for whatever text comes back, so the next check is the one that demands an empty
        // answer.
        EXPECT_EQ(why.substr(0, row.why.size()), row.why);
        EXPECT_EQ(why.empty(), row.why.empty()) << why;
    }
    // Relative to the working directory, which is on the way too.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir((tmp / "open").c_str()), 0);
    // The path "d" names only a directory that others cannot write, so the complaint can come only
    // from the working directory above it.
    EXPECT_EQ(PathTrustProblem("d", owners).substr(0, open.size()), open);
    // The working directory belongs to the whole process, so later tests would otherwise start
    // inside this temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
