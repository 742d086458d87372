// SPDX-License-Identifier: GPL-3.0-or-later
#include "changerlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport.h"

namespace {

// The tests and the children they fork have to open the same file to compete for one lock, so they
// share this name.
const char* const NAME = "test.lock";

class ChangerLockTest : public ::testing::Test {
protected:
    std::string Path() const { return dir_.path() + "/" + NAME; }
    // Uses the effective ids, which a newly created file is normally given, so the expected owner
    // fits whether the tests run as root or as an ordinary user.
    LockOwner Me() const { return LockOwner{geteuid(), getegid()}; }

    // Opens the fixture's lock file without locking it and hands the object to the caller. It uses
    // EXPECT because the ASSERT macros return without a value and do not compile in a function
    // that returns one. A success must leave the failure message empty.
    ChangerLock Open() {
        Failure failure;
        ChangerLock lock;
        EXPECT_TRUE(ChangerLock::Open(dir_.path(), NAME, Me(), lock, &failure))
            << failure.message();
        EXPECT_TRUE(lock.IsOpen());
        EXPECT_STREQ(failure.message(), "");
        return lock;
    }

    testsupport::TempDir dir_;
};

// Runs fn in a child process whose exit status is fn's result; returns its pid.
template <typename Fn>
pid_t StartChild(Fn fn) {
    // Empties the stdio buffers first. Otherwise the child would hold a copy of pending output and
    // could print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit ends the child here without running exit handlers or static destructors, and keeps it
    // from returning into the test and carrying on with the suite.
    if (pid == 0)
        _exit(fn());
    return pid;
}

// Waits for the child, starting again when a signal interrupts the wait. A child that was killed
// has no exit status and gives -1.
int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that holds the lock until it is killed; returns once it holds it.
pid_t StartHolder(const std::string& dir) {
    // The pipe is the signal that the lock is held: the child writes one byte after Lock(0)
    // succeeds. If it fails it exits instead, the pipe closes, read() returns 0 and the caller
    // gets -1.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = StartChild([&] {
        Failure failure;
        ChangerLock lock;
        ChangerLock::Open(dir, NAME, LockOwner{geteuid(), getegid()}, lock, &failure);
        if (lock.Lock(0) != 0)
            return 1;
        (void)!write(ready[1], "x", 1);
        pause();
        return 0;
    });
    // The parent has to close its own write end before reading. Otherwise a child that exits
    // without writing would leave read() waiting for ever.
    close(ready[1]);
    char c = 0;
    bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held ? pid : -1;
}

// Returns after the child has been reaped, so its descriptors are closed and the kernel has
// dropped its lock by then.
void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    Reap(pid);
}

TEST_F(ChangerLockTest, CreatesAFileOnlyItsOwnerMayOpenWhateverTheUmask) {
    // The mask 0277 takes away the owner's write bit, so a file created with 0600 alone would end
    // up as 0400. The mode must therefore be set independently of the umask.
    for (mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(mask);
        // Without this the later rounds would open the file of the first one and would not test
        // creation under their own mask.
        unlink(Path().c_str());
        mode_t old = umask(mask);
        ChangerLock lock = Open();
        umask(old);
        struct stat st;
        // lstat does not follow a link, so the regular-file check below is about the name itself.
        ASSERT_EQ(lstat(Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GE(lock.fd(), 3) << "never a standard descriptor";
        EXPECT_TRUE(fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST_F(ChangerLockTest, HeldByAnotherProcessRefusesTryAndTimedWait) {
    pid_t holder = StartHolder(dir_.path());
    ASSERT_GT(holder, 0);
    ChangerLock lock = Open();
    // A timeout of 0 tries once and reports EAGAIN, a positive one waits that many seconds and
    // reports ETIMEDOUT. Both must leave the object not held.
    EXPECT_EQ(lock.Lock(0), EAGAIN);
    EXPECT_EQ(lock.Lock(1), ETIMEDOUT);
    EXPECT_EQ(lock.Lock(-5), ETIMEDOUT) << "a deadline already past takes only a free lock";
    EXPECT_FALSE(lock.IsHeld());
    Kill(holder);
    // The kernel released the dead holder's lock: taken at once.
    EXPECT_EQ(lock.Lock(0), 0);
    // Locking again through the object that already holds the lock must be refused at once. The
    // second Unlock() below must do no harm, after which the lock reads as free (1).
    EXPECT_EQ(lock.Lock(0), EDEADLK);
    lock.Unlock();
    lock.Unlock();
    EXPECT_EQ(testsupport::LockValue(Path()), 1);
}

TEST_F(ChangerLockTest, WaiterTakesTheLockWhenItsHolderIsKilled) {
    pid_t holder = StartHolder(dir_.path());
    ASSERT_GT(holder, 0);
    pid_t waiter = StartChild([&] {
        ChangerLock lock = Open();
        return lock.Lock(30) == 0 ? 0 : 1;
    });
    // Gives the waiter time to block in Lock(30) while the holder lives. If it is slower than that
    // it finds a free lock, so the delay affects what is exercised but not the outcome.
    usleep(200 * 1000);
    Kill(holder);
    EXPECT_EQ(Reap(waiter), 0);
}

TEST_F(ChangerLockTest, EmptyLockRefusesToLock) {
    ChangerLock lock;
    EXPECT_FALSE(lock.IsOpen());
    // An object that was never opened has no descriptor to lock and answers EBADF.
    EXPECT_EQ(lock.Lock(0), EBADF);
    Failure failure;
    ChangerLock missing;
    EXPECT_FALSE(ChangerLock::Open(dir_.path() + "/no/such/dir", NAME, Me(), missing, &failure));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(failure.code(), ENOENT);
    const std::string problem = failure.message();
    // rfind with position 0 can match at the start alone, so this tests for a prefix and leaves
    // the end of the message open.
    EXPECT_EQ(problem.rfind("cannot create lock file " + dir_.path() + "/no/such/dir/", 0), 0u)
        << problem;
}

// The background follow-up: the parent closes its copy, the child keeps the lock until it ends.
TEST_F(ChangerLockTest, ForkedChildKeepsTheLockItsParentAbandoned) {
    ChangerLock lock = Open();
    ASSERT_EQ(lock.Lock(0), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = StartChild([&] {
        char c;
        // The child drops its copy of the write end, so that its read() ends if the parent goes
        // away without writing.
        close(go[1]);
        return read(go[0], &c, 1) == 1 ? 0 : 1;
    });
    close(go[0]);
    // Abandon() must close the parent's copy without unlocking, since the child still relies on
    // the lock taken before the fork. An ordinary unlock would release it for both.
    lock.Abandon();
    EXPECT_FALSE(lock.IsOpen());
    ChangerLock other = Open();
    EXPECT_EQ(other.Lock(0), EAGAIN) << "the child's lock went with the parent's close";
    (void)!write(go[1], "x", 1);
    close(go[1]);
    // The child must be gone before the last attempt: the lock is released when its copy of the
    // descriptor closes at exit.
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(other.Lock(0), 0);
}

// A program the holder starts does not inherit the lock: a console that outlives its run must
// not keep the changer locked.
TEST_F(ChangerLockTest, ProgramStartedByTheHolderDoesNotKeepTheLock) {
    pid_t holder = StartChild([&] {
        ChangerLock lock = Open();
        if (lock.Lock(0) != 0)
            return 1;
        // The descriptor carries FD_CLOEXEC, so the kernel closes it when sleep replaces the
        // child. The process lives on with the same pid but without the lock.
        execl("/bin/sleep", "sleep", "30", (char*)nullptr);
        return 2;
    });
    ASSERT_GT(holder, 0);
    // Leaves time for the child to lock and reach execl(). Then the lock must read as free
    // although the process is still running.
    usleep(300 * 1000);
    EXPECT_EQ(testsupport::LockValue(Path()), 1);
    Kill(holder);
}

TEST_F(ChangerLockTest, MovedLockIsReleasedOnce) {
    ChangerLock a = Open();
    ASSERT_EQ(a.Lock(0), 0);
    // The lock moves with the object and stays held, which LockValue shows as 0. Assigning an
    // empty lock to b then has to release it, and the value goes to 1.
    ChangerLock b = std::move(a);
    EXPECT_TRUE(b.IsHeld());
    EXPECT_EQ(testsupport::LockValue(Path()), 0);
    b = ChangerLock();
    EXPECT_EQ(testsupport::LockValue(Path()), 1);
}

TEST_F(ChangerLockTest, CheckNamesWhatIsWrong) {
    EXPECT_EQ(CheckLockFile(dir_.path(), NAME, Me()), "") << "a missing file is made by the run";
    // Mode 0644 is wider than the lock file may have. The check reports that in words and leaves
    // the file as it is: it passes again after the test itself sets 0600.
    testsupport::WriteFile(Path(), "", 0644);
    std::string fault = CheckLockFile(dir_.path(), NAME, Me());
    EXPECT_NE(fault.find("lock file " + Path() + " ("), std::string::npos) << fault;
    EXPECT_NE(fault.find(", mode 0644) must belong to "), std::string::npos) << fault;
    chmod(Path().c_str(), 0600);
    EXPECT_EQ(CheckLockFile(dir_.path(), NAME, Me()), "");
}

}  // namespace
