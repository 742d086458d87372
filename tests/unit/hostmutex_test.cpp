// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostmutex.h"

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
class HostMutexTest : public ::testing::Test {
protected:
    void SetUp() override { name_ = "tvdxtest-mutex-" + std::to_string(getpid()); }
    void TearDown() override {
        sem_unlink(SystemName().c_str());
        for (const std::string& other : others_)
            sem_unlink(("/trovadex-" + other).c_str());
    }

    std::string SystemName() const { return "/trovadex-" + name_; }
    const char* name() const { return name_.c_str(); }

    // The name of another mutex of this test run, removed with the first.
    std::string Other(const char* suffix) {
        others_.push_back(name_ + "-" + suffix);
        return others_.back();
    }

    // The semaphore's value, -1 when it does not exist.
    int SemValue() const { return testsupport::SemValue(SystemName().c_str()); }

    std::string RecoveryLine(pid_t holder) const {
        return "WARNING! recovered named mutex " + name_ +
               " from dead holder pid=" + std::to_string(holder);
    }

    std::string name_;
    std::vector<std::string> others_;
};

HostMutex Open(const char* name) {
    int err = -1;
    HostMutex mutex = HostMutex::Open(name, (gid_t)-1, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(mutex.IsOpen());
    return mutex;
}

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
        HostMutex mutex = Open(name);
        if (mutex.Lock(0) != 0)
            return 1;
        WriteByte(ready.out(), 'L');
        for (;;)
            pause();
    });
    if (pid <= 0 || ReadByte(ready.in()) != 'L')
        return 0;
    return pid;
}

// A child that waits up to a minute for the mutex, writes 'T' to taken once it has it, then
// releases it and exits 0.
pid_t StartWaiter(const char* name, const Pipe& taken) {
    return StartChild([&] {
        HostMutex mutex = Open(name);
        if (mutex.Lock(60) != 0)
            return 1;
        WriteByte(taken.out(), 'T');
        return 0;
    });
}

void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    Reap(pid);
}

TEST_F(HostMutexTest, RejectsMissingName) {
    for (const char* missing : {"", static_cast<const char*>(nullptr)}) {
        int err = 0;
        HostMutex mutex = HostMutex::Open(missing, (gid_t)-1, &err);
        EXPECT_FALSE(mutex.IsOpen());
        EXPECT_EQ(err, EINVAL);
        EXPECT_EQ(mutex.Lock(0), EBADF);
        EXPECT_EQ(mutex.fd(), -1);
    }
}

TEST_F(HostMutexTest, HeldByAnotherProcessRefusesTryAndTimedWait) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = StartChild([&] {
        HostMutex mutex = Open(name());
        if (mutex.Lock(0) != 0) {
            return 1;
        }
        if (write(ready[1], "L", 1) != 1) {
            return 2;
        }
        ReadByte(release[0]);
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ReadByte(ready[0]), 'L');

    HostMutex mutex = Open(name());
    EXPECT_EQ(mutex.Lock(0), EAGAIN);
    EXPECT_EQ(mutex.Lock(2), ETIMEDOUT);
    // A deadline in the past only takes a free mutex.
    EXPECT_EQ(mutex.Lock(-5), ETIMEDOUT);
    // Releasing a handle that does not hold the mutex must not free it for a second holder.
    mutex.Unlock();
    EXPECT_EQ(SemValue(), 0);
    EXPECT_NE(mutex.Lock(0), 0);

    ASSERT_EQ(write(release[1], "R", 1), 1);
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(mutex.Lock(10), 0);
    EXPECT_EQ(mutex.Lock(0), EDEADLK) << "the mutex is not recursive";
    mutex.Unlock();
    EXPECT_EQ(SemValue(), 1);
    for (int p : {ready[0], ready[1], release[0], release[1]})
        close(p);
}

TEST_F(HostMutexTest, TakesOverAtOnceFromAHolderKilledWithSigkill) {
    for (time_t wait : {0, 5}) {
        SCOPED_TRACE("wait " + std::to_string(wait));
        LogCapture log;
        Pipe ready;
        pid_t holder = StartHolder(name(), ready);
        ASSERT_GT(holder, 0);
        Kill(holder);

        {
            HostMutex mutex = Open(name());
            ASSERT_EQ(mutex.Lock(wait), 0);
            EXPECT_EQ(SemValue(), 0) << "taken over, so still held";
        }
        EXPECT_EQ(SemValue(), 1) << "the owner's end releases what it holds";
        EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(holder)});

        // A mutex released in order is taken without a word.
        HostMutex mutex = Open(name());
        ASSERT_EQ(mutex.Lock(0), 0);
        mutex.Unlock();
        EXPECT_EQ(log.Warnings().size(), 1u);
    }
}

TEST_F(HostMutexTest, WaiterWaitsWhileTheHolderLivesAndTakesOverWhenItDies) {
    LogCapture log;
    Pipe ready, taken;
    pid_t holder = StartHolder(name(), ready);
    ASSERT_GT(holder, 0);
    pid_t waiter = StartWaiter(name(), taken);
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
TEST_F(HostMutexTest, TwoWaitersAfterADeadHolderTakeTurns) {
    LogCapture log;
    Pipe ready, events;
    pid_t holder = StartHolder(name(), ready);
    ASSERT_GT(holder, 0);
    pid_t waiters[2];
    for (char id : {'a', 'b'}) {
        waiters[id - 'a'] = StartChild([&] {
            HostMutex mutex = Open(name());
            if (mutex.Lock(60) != 0)
                return 1;
            WriteByte(events.out(), id);
            usleep(200 * 1000);
            WriteByte(events.out(), id);
            mutex.Unlock();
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
TEST_F(HostMutexTest, StateLeftByAHolderThatDiedDecidesAlone) {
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
        HostMutex mutex = Open(name());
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

        EXPECT_EQ(mutex.Lock(0), row.taken ? 0 : EAGAIN);
        EXPECT_EQ(log.Warnings().size(), row.warning ? 1u : 0u);
        EXPECT_EQ(SemValue(), 0);
        if (!row.taken) {
            sem_post(sem);
            EXPECT_EQ(mutex.Lock(1), 0) << "a holder without a record is waited for";
        }
        mutex.Unlock();
        EXPECT_EQ(SemValue(), 1);
        sem_close(sem);
    }
}

// An older version of the program holds the semaphore without a record; a waiter killed while
// it waits, as the storage daemon does after its wait, must leave that holder its mutex.
TEST_F(HostMutexTest, WaiterKilledWhileAHolderWithoutRecordLivesLeavesItTheMutex) {
    LogCapture log;
    HostMutex mutex = Open(name());
    sem_t* sem = sem_open(SystemName().c_str(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    ASSERT_EQ(sem_trywait(sem), 0);
    Pipe taken;
    pid_t waiter = StartWaiter(name(), taken);
    ASSERT_GT(waiter, 0);
    EXPECT_FALSE(Readable(taken.in(), 300));
    Kill(waiter);

    EXPECT_EQ(mutex.Lock(0), EAGAIN);
    EXPECT_EQ(log.Warnings().size(), 0u);
    sem_post(sem);
    sem_close(sem);
    EXPECT_EQ(mutex.Lock(0), 0);
    mutex.Unlock();
    EXPECT_EQ(SemValue(), 1);
}

TEST_F(HostMutexTest, SemaphoreSurvivesItsOwnerWithItsValueOne) {
    {
        HostMutex mutex = Open(name());
        ASSERT_EQ(mutex.Lock(0), 0);
        // A handle moved from holds nothing; the one moved to holds the mutex.
        HostMutex moved = std::move(mutex);
        mutex.Unlock();
        EXPECT_EQ(SemValue(), 0);
    }
    EXPECT_TRUE(testsupport::FileExists("/dev/shm/sem.trovadex-" + name_));
    EXPECT_EQ(SemValue(), 1);

    HostMutex again = Open(name());
    HostMutex other = Open(name());
    EXPECT_EQ(again.Lock(0), 0);
    EXPECT_NE(other.Lock(0), 0) << "a mutex must never count above 1";
}

// The background follow-up: the holder forks, the child takes the holding over and the
// parent abandons its handle, which must neither release the mutex nor end the holding, nor
// leave it among those that the parent's signal handlers release.
TEST_F(HostMutexTest, ForkedChildKeepsTheMutexItsParentAbandoned) {
    LogCapture log;
    HostMutex mutex = Open(name());
    ASSERT_EQ(mutex.Lock(0), 0);
    Pipe adopted;
    pid_t child = StartChild([&]() -> int {
        mutex.Adopt();
        WriteByte(adopted.out(), 'A');
        for (;;)
            pause();
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ReadByte(adopted.in()), 'A');
    mutex.Abandon();
    EXPECT_FALSE(mutex.IsOpen());
    ReleaseHeldHostMutexes();
    EXPECT_EQ(SemValue(), 0);

    HostMutex other = Open(name());
    EXPECT_NE(other.Lock(0), 0);
    // A handle that failed to lock closes without releasing anything either.
    other = Open(name());
    EXPECT_NE(other.Lock(0), 0);
    EXPECT_EQ(log.Warnings().size(), 0u);

    Kill(child);
    EXPECT_EQ(other.Lock(0), 0);
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(child)});
}

// A console or any other program the holder starts must not keep a dead holder looking alive.
TEST_F(HostMutexTest, ProgramStartedByTheHolderDoesNotKeepItsHolding) {
    LogCapture log;
    Pipe ready;
    pid_t holder = StartChild([&] {
        HostMutex mutex = Open(name());
        if (mutex.Lock(0) != 0)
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
    HostMutex mutex = Open(name());
    EXPECT_EQ(mutex.Lock(0), 0) << "the program outliving its starter kept the mutex";
    EXPECT_EQ(log.Warnings(), std::vector<std::string>{RecoveryLine(holder)});
    kill(program, SIGKILL);
}

extern "C" void ReleaseAndExit(int) {
    ReleaseHeldHostMutexes();
    _exit(0);
}

// The termination handler releases every mutex the process holds, in order, however the
// holdings came and went before; one that was let go stays free.
TEST_F(HostMutexTest, ReleaseHeldHostMutexesReleasesEveryHolding) {
    LogCapture log;
    std::string names[] = {name_, Other("b"), Other("c"), Other("d")};
    Pipe ready;
    pid_t holder = StartChild([&]() -> int {
        struct sigaction sa {};
        sa.sa_handler = ReleaseAndExit;
        sigfillset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        HostMutex mutexes[4];
        for (int i = 0; i < 4; ++i) {
            mutexes[i] = Open(names[i].c_str());
            if (mutexes[i].Lock(0) != 0)
                return 1;
        }
        // Let go of one in the middle and the last, take one back: the list stays whole.
        mutexes[1].Unlock();
        mutexes[3].Unlock();
        if (mutexes[1].Lock(0) != 0)
            return 2;
        HostMutex moved = std::move(mutexes[2]);
        WriteByte(ready.out(), 'L');
        for (;;)
            pause();
    });
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ReadByte(ready.in()), 'L');
    kill(holder, SIGTERM);
    EXPECT_EQ(Reap(holder), 0);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(testsupport::SemValue(("/trovadex-" + n).c_str()), 1);
        HostMutex mutex = Open(n.c_str());
        EXPECT_EQ(mutex.Lock(0), 0);
    }
    EXPECT_EQ(log.Warnings().size(), 0u) << "a holding was left to the kernel";
}

}  // namespace
