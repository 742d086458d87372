// SPDX-License-Identifier: GPL-3.0-or-later
#include "mymutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "loghandler.h"
#include "testsupport.h"

namespace {

// A mutex of its own per test run, so the host's real changer mutexes are never touched.
class MyMutexTest : public ::testing::Test {
protected:
    void SetUp() override { name_ = "tvdxtest-mutex-" + std::to_string(getpid()); }
    void TearDown() override { sem_unlink(SystemName().c_str()); }

    std::string SystemName() const { return "/trovadex-" + name_; }
    const char* name() const { return name_.c_str(); }

    // The semaphore's value, -1 when it does not exist.
    int SemValue() const { return testsupport::SemValue(SystemName().c_str()); }

    std::string RecoveryLine(pid_t holder) const {
        return "WARNING! recovered named mutex " + name_ +
               " from dead holder pid=" + std::to_string(holder);
    }

    std::string name_;
};

// The log of the test process and of the children it forks, at level 7.
class LogCapture {
public:
    LogCapture() : fs_(tmpfile()) { vlog.OpenLog(fs_, 7); }
    ~LogCapture() {
        vlog.OpenLog(stderr, 4);
        fclose(fs_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Warnings() const {
        fflush(fs_);
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(fs_), buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, (size_t)n);
        std::vector<std::string> found;
        for (size_t p = text.find("WARNING! "); p != std::string::npos;
             p = text.find("WARNING! ", p + 1))
            found.push_back(text.substr(p, text.find('\n', p) - p));
        return found;
    }

private:
    FILE* fs_;
};

// Runs fn in a child process whose exit status is fn's result; returns its pid.
template <typename Fn>
pid_t StartChild(Fn fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

char ReadByte(int fd) {
    char c = 0;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

void WriteByte(int fd, char c) {
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// True when fd has something to read within ms milliseconds.
bool Readable(int fd, int ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(fds_), 0); }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int in() const { return fds_[0]; }
    int out() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
};

// A child that takes the mutex and holds it until it is killed; null pid on failure.
pid_t StartHolder(const char* name, const Pipe& ready) {
    pid_t pid = StartChild([&]() -> int {
        void* fd = mymutex_create(name);
        if (fd == nullptr || mymutex_lock(fd, 0) != 0)
            return 1;
        WriteByte(ready.out(), 'L');
        for (;;)
            pause();
    });
    if (pid <= 0 || ReadByte(ready.in()) != 'L')
        return 0;
    return pid;
}

void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    Reap(pid);
}

TEST_F(MyMutexTest, RejectsMissingName) {
    errno = 0;
    EXPECT_EQ(mymutex_create(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mymutex_create(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(MyMutexTest, HeldByAnotherProcessRefusesTryAndTimedWait) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = StartChild([&] {
        void* fd = mymutex_create(name());
        if (fd == nullptr || mymutex_lock(fd, 0) != 0) {
            return 1;
        }
        if (write(ready[1], "L", 1) != 1) {
            return 2;
        }
        ReadByte(release[0]);
        mymutex_destroy(nullptr, fd);
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ReadByte(ready[0]), 'L');

    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    errno = 0;
    EXPECT_EQ(mymutex_lock(fd, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    EXPECT_EQ(mymutex_lock(fd, 2), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // A deadline in the past only takes a free mutex.
    errno = 0;
    EXPECT_EQ(mymutex_lock(fd, -5), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Releasing a handle that does not hold the mutex must not free it for a second holder.
    mymutex_unlock(fd);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(mymutex_lock(fd, 0), -1);

    ASSERT_EQ(write(release[1], "R", 1), 1);
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(mymutex_lock(fd, 10), 0);
    errno = 0;
    EXPECT_EQ(mymutex_lock(fd, 0), -1) << "the mutex is not recursive";
    EXPECT_EQ(errno, EDEADLK);
    mymutex_destroy(nullptr, fd);
    for (int p : {ready[0], ready[1], release[0], release[1]})
        close(p);
}

TEST_F(MyMutexTest, TakesOverAtOnceFromAHolderKilledWithSigkill) {
    for (time_t wait : {0, 5}) {
        SCOPED_TRACE("wait " + std::to_string(wait));
        LogCapture log;
        Pipe ready;
        pid_t holder = StartHolder(name(), ready);
        ASSERT_GT(holder, 0);
        Kill(holder);

        void* fd = mymutex_create(name());
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(mymutex_lock(fd, wait), 0);
        EXPECT_EQ(SemValue(), 0) << "taken over, so still held";
        mymutex_destroy(nullptr, fd);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(holder)});

        // A mutex released in order is taken without a word.
        fd = mymutex_create(name());
        ASSERT_EQ(mymutex_lock(fd, 0), 0);
        mymutex_destroy(nullptr, fd);
        EXPECT_EQ(log.Warnings().size(), 1u);
    }
}

TEST_F(MyMutexTest, WaiterWaitsWhileTheHolderLivesAndTakesOverWhenItDies) {
    LogCapture log;
    Pipe ready, taken;
    pid_t holder = StartHolder(name(), ready);
    ASSERT_GT(holder, 0);
    pid_t waiter = StartChild([&] {
        void* fd = mymutex_create(name());
        if (fd == nullptr || mymutex_lock(fd, 60) != 0)
            return 1;
        WriteByte(taken.out(), 'T');
        mymutex_destroy(nullptr, fd);
        return 0;
    });
    ASSERT_GT(waiter, 0);
    EXPECT_FALSE(Readable(taken.in(), 500)) << "proceeded while the holder lived";
    Kill(holder);
    EXPECT_EQ(ReadByte(taken.in()), 'T');
    EXPECT_EQ(Reap(waiter), 0);
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(holder)});
    EXPECT_EQ(SemValue(), 1);
}

// Both waiters find the holder gone at the same moment; one takes over, the other waits for
// it, and the semaphore ends at 1, not 2.
TEST_F(MyMutexTest, TwoWaitersAfterADeadHolderTakeTurns) {
    LogCapture log;
    Pipe ready, events;
    pid_t holder = StartHolder(name(), ready);
    ASSERT_GT(holder, 0);
    pid_t waiters[2];
    for (char id : {'a', 'b'}) {
        waiters[id - 'a'] = StartChild([&] {
            void* fd = mymutex_create(name());
            if (fd == nullptr || mymutex_lock(fd, 60) != 0)
                return 1;
            WriteByte(events.out(), id);
            usleep(200 * 1000);
            WriteByte(events.out(), id);
            mymutex_destroy(nullptr, fd);
            return 0;
        });
        ASSERT_GT(waiters[id - 'a'], 0);
    }
    usleep(300 * 1000);
    Kill(holder);
    std::string order;
    for (int i = 0; i < 4; ++i)
        order += ReadByte(events.in());
    EXPECT_TRUE(order == "aabb" || order == "bbaa") << "holdings overlapped: " << order;
    EXPECT_EQ(Reap(waiters[0]), 0);
    EXPECT_EQ(Reap(waiters[1]), 0);
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(holder)});
    EXPECT_EQ(SemValue(), 1);
}

// States a holder can leave when it dies at a step of its own, written into the semaphore's
// file as that holder would have left them; no process holds the mutex in any of them.
TEST_F(MyMutexTest, StateLeftByAHolderThatDiedDecidesAlone) {
    struct Row {
        const char* name;
        std::string record;  // at offset 4096 of the semaphore's file
        bool sem_taken;      // by a process that keeps no record, still alive
        bool taken;
        bool warning;
    } rows[] = {
        {"died after recording itself, before taking the semaphore",
         "held " + std::to_string(getpid()) + "\n", false, true, false},
        // The recorded pid now belongs to a live process: it must not pass for the holder.
        {"died holding, its pid reused", "held " + std::to_string(getpid()) + "\n", true, true,
         true},
        {"semaphore taken by a process that keeps no record", "free\n", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        void* fd = mymutex_create(name());
        ASSERT_NE(fd, nullptr);
        std::string file = "/dev/shm/sem.trovadex-" + name_;
        int raw = open(file.c_str(), O_RDWR);
        ASSERT_GE(raw, 0);
        ASSERT_EQ(pwrite(raw, row.record.data(), row.record.size(), 4096),
                  (ssize_t)row.record.size());
        close(raw);
        sem_t* sem = sem_open(SystemName().c_str(), 0);
        ASSERT_NE(sem, SEM_FAILED);
        if (row.sem_taken) {
            ASSERT_EQ(sem_trywait(sem), 0);
        }

        errno = 0;
        EXPECT_EQ(mymutex_lock(fd, 0), row.taken ? 0 : -1);
        if (!row.taken) {
            EXPECT_EQ(errno, EAGAIN);
        }
        EXPECT_EQ(log.Warnings().size(), row.warning ? 1u : 0u);
        EXPECT_EQ(SemValue(), 0);
        if (row.taken) {
            mymutex_destroy(nullptr, fd);
        } else {
            sem_post(sem);
            EXPECT_EQ(mymutex_lock(fd, 1), 0) << "a holder without a record is waited for";
            mymutex_destroy(nullptr, fd);
        }
        EXPECT_EQ(SemValue(), 1);
        sem_close(sem);
    }
}

// An older version of the program holds the semaphore without a record; a waiter killed while
// it waits, as the storage daemon does after its wait, must leave that holder its mutex.
TEST_F(MyMutexTest, WaiterKilledWhileAHolderWithoutRecordLivesLeavesItTheMutex) {
    LogCapture log;
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    sem_t* sem = sem_open(SystemName().c_str(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    ASSERT_EQ(sem_trywait(sem), 0);
    Pipe taken;
    pid_t waiter = StartChild([&] {
        void* mine = mymutex_create(name());
        if (mine == nullptr || mymutex_lock(mine, 60) != 0)
            return 1;
        WriteByte(taken.out(), 'T');
        return 0;
    });
    ASSERT_GT(waiter, 0);
    EXPECT_FALSE(Readable(taken.in(), 300));
    Kill(waiter);

    errno = 0;
    EXPECT_EQ(mymutex_lock(fd, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(log.Warnings().size(), 0u);
    sem_post(sem);
    sem_close(sem);
    EXPECT_EQ(mymutex_lock(fd, 0), 0);
    mymutex_destroy(nullptr, fd);
    EXPECT_EQ(SemValue(), 1);
}

TEST_F(MyMutexTest, SemaphoreSurvivesDestroyWithItsValueOne) {
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(mymutex_lock(fd, 0), 0);
    mymutex_destroy(name(), fd);
    EXPECT_TRUE(testsupport::FileExists("/dev/shm/sem.trovadex-" + name_));
    EXPECT_EQ(SemValue(), 1);

    void* again = mymutex_create(name());
    ASSERT_NE(again, nullptr);
    void* other = mymutex_create(name());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(mymutex_lock(again, 0), 0);
    EXPECT_EQ(mymutex_lock(other, 0), -1) << "a mutex must never count above 1";
    mymutex_close(other);
    mymutex_destroy(nullptr, again);
}

// The background follow-up: the holder forks, the child takes the holding over and the
// parent closes its handle, which must neither release the mutex nor end the holding.
TEST_F(MyMutexTest, ForkedChildKeepsTheMutexItsParentClosed) {
    LogCapture log;
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(mymutex_lock(fd, 0), 0);
    Pipe adopted;
    pid_t child = StartChild([&]() -> int {
        mymutex_adopt(fd);
        WriteByte(adopted.out(), 'A');
        for (;;)
            pause();
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ReadByte(adopted.in()), 'A');
    mymutex_close(fd);
    EXPECT_EQ(SemValue(), 0);

    void* other = mymutex_create(name());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(mymutex_lock(other, 0), -1);
    // A handle that failed to lock closes without releasing anything either.
    mymutex_close(other);
    other = mymutex_create(name());
    EXPECT_EQ(mymutex_lock(other, 0), -1);
    EXPECT_EQ(log.Warnings().size(), 0u);

    Kill(child);
    EXPECT_EQ(mymutex_lock(other, 0), 0);
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(child)});
    mymutex_destroy(nullptr, other);
}

// A console or any other program the holder starts must not keep a dead holder looking alive.
TEST_F(MyMutexTest, ProgramStartedByTheHolderDoesNotKeepItsHolding) {
    LogCapture log;
    Pipe ready;
    pid_t holder = StartChild([&] {
        void* fd = mymutex_create(name());
        if (fd == nullptr || mymutex_lock(fd, 0) != 0)
            return 1;
        // The write end closes on the exec, so end of file tells that the program runs.
        int exec_done[2];
        if (pipe2(exec_done, O_CLOEXEC) != 0)
            return 2;
        pid_t program = fork();
        if (program == 0) {
            execlp("sleep", "sleep", "30", (char*)nullptr);
            _exit(127);
        }
        close(exec_done[1]);
        ReadByte(exec_done[0]);
        if (write(ready.out(), &program, sizeof program) != sizeof program)
            return 3;
        for (;;)
            pause();
    });
    ASSERT_GT(holder, 0);
    pid_t program = 0;
    ASSERT_EQ(read(ready.in(), &program, sizeof program), (ssize_t)sizeof program);
    Kill(holder);
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(mymutex_lock(fd, 0), 0) << "the program outliving its starter kept the mutex";
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(holder)});
    mymutex_destroy(nullptr, fd);
    kill(program, SIGKILL);
}

}  // namespace
