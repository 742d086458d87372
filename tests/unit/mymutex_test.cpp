#include "mymutex.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport.h"

namespace {

// A mutex of its own per test run, so the host's real changer mutexes are never touched.
class MyMutexTest : public ::testing::Test {
protected:
    void SetUp() override { name_ = "tvdxtest-mutex-" + std::to_string(getpid()); }
    void TearDown() override { sem_unlink(SystemName().c_str()); }

    std::string SystemName() const { return "/trovadex-" + name_; }
    const char* name() const { return name_.c_str(); }

    std::string name_;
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

    ASSERT_EQ(write(release[1], "R", 1), 1);
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(mymutex_lock(fd, 10), 0);
    mymutex_destroy(nullptr, fd);
    for (int p : {ready[0], ready[1], release[0], release[1]})
        close(p);
}

TEST_F(MyMutexTest, StaysHeldAfterItsHolderDiedAndAnyProcessMayRelease) {
    pid_t child = StartChild([&] {
        void* fd = mymutex_create(name());
        return fd != nullptr && mymutex_lock(fd, 0) == 0 ? 0 : 1;
    });
    ASSERT_EQ(Reap(child), 0);
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(mymutex_lock(fd, 0), -1);
    mymutex_unlock(fd);
    EXPECT_EQ(mymutex_lock(fd, 0), 0);
    mymutex_destroy(nullptr, fd);
}

TEST_F(MyMutexTest, SemaphoreSurvivesDestroyWithItsValueOne) {
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(mymutex_lock(fd, 0), 0);
    mymutex_destroy(name(), fd);
    EXPECT_TRUE(testsupport::FileExists("/dev/shm/sem.trovadex-" + name_));

    void* again = mymutex_create(name());
    ASSERT_NE(again, nullptr);
    int value = -1;
    ASSERT_EQ(sem_getvalue(static_cast<sem_t*>(again), &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(mymutex_lock(again, 0), 0);
    EXPECT_EQ(mymutex_lock(again, 0), -1) << "a mutex must never count above 1";
    mymutex_destroy(nullptr, again);
}

TEST_F(MyMutexTest, CloseDoesNotRelease) {
    void* fd = mymutex_create(name());
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(mymutex_lock(fd, 0), 0);
    mymutex_close(fd);
    void* again = mymutex_create(name());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(mymutex_lock(again, 0), -1);
    mymutex_unlock(again);
    mymutex_close(again);
}

}  // namespace
