// SPDX-License-Identifier: GPL-3.0-or-later
#include "changerlock.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

const char* const COMMAND_LOCK_FILE = "command.lock";
const char* const CONSOLE_LOCK_FILE = "console.lock";
const char* const WATCH_LOCK_FILE = "watch.lock";

namespace {

// The lock is taken through any descriptor of the file, so only the owner may open it at all.
const mode_t LOCK_MODE = 0600;

volatile sig_atomic_t wait_ticks = 0;

extern "C" void OnWaitTick(int) {
    wait_ticks = 1;
}

// SIGALRM at the deadline and every 10 ms after it, while it lives, to end a blocking lock
// request; the repeats catch an expiry that falls just before the request blocks.
class WaitAlarm {
public:
    explicit WaitAlarm(time_t deadline) {
        struct sigaction sa {};
        sa.sa_handler = OnWaitTick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the lock request must return
        sigaction(SIGALRM, &sa, &old_action_);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, &old_mask_);
        struct timeval now;
        gettimeofday(&now, nullptr);
        long long usec = (static_cast<long long>(deadline) - now.tv_sec) * 1000000 - now.tv_usec;
        if (usec < 1000)
            usec = 1000;
        struct itimerval timer {};
        timer.it_value.tv_sec = static_cast<time_t>(usec / 1000000);
        timer.it_value.tv_usec = static_cast<suseconds_t>(usec % 1000000);
        timer.it_interval.tv_usec = 10000;
        setitimer(ITIMER_REAL, &timer, &old_timer_);
    }
    ~WaitAlarm() {
        // Disarmed first: a tick is then either handled already or never sent, and the old
        // action (by default: end the process) never sees one.
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        if (old_timer_.it_value.tv_sec != 0 || old_timer_.it_value.tv_usec != 0)
            setitimer(ITIMER_REAL, &old_timer_, nullptr);
    }
    WaitAlarm(const WaitAlarm&) = delete;
    WaitAlarm& operator=(const WaitAlarm&) = delete;

private:
    struct sigaction old_action_;
    sigset_t old_mask_;
    struct itimerval old_timer_;
};

Errno TryFlock(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

// Takes the lock of fd: one try for wait_sec 0 (EAGAIN when busy), else waiting until deadline
// (ETIMEDOUT, also at once for a deadline already past; EINTR for a signal of the caller's).
Errno TakeFlock(int fd, time_t wait_sec, time_t deadline) {
    Errno e = TryFlock(fd);
    if (e != EAGAIN || wait_sec == 0)
        return e;
    if (time(nullptr) >= deadline)
        return ETIMEDOUT;
    WaitAlarm alarm(deadline);
    for (;;) {
        wait_ticks = 0;
        if (flock(fd, LOCK_EX) == 0)
            return 0;
        e = errno;
        if (e != EINTR)
            return e;
        if (wait_ticks == 0)
            return EINTR;
        if (time(nullptr) >= deadline)
            return ETIMEDOUT;
    }
}

// A root run may use any file; it makes every file it uses the owner's. Any other run may use
// only its own files, which nobody else can open.
uid_t ExpectedOwner(LockOwner owner) {
    return geteuid() == 0 ? owner.uid : geteuid();
}

// What is wrong with the lock file path as st describes it; empty when it is usable.
std::string Fault(const std::string& path, const struct stat& st, LockOwner owner) {
    if (!S_ISREG(st.st_mode))
        return "lock file " + path + " is not a regular file";
    uid_t expected = ExpectedOwner(owner);
    if (st.st_uid == expected && (st.st_mode & 07777) == LOCK_MODE)
        return std::string();
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "lock file " + path + " (owner " + OwnerText(st) + ", mode " + mode +
           ") must belong to " + UserName(expected, "") + " with mode 0600";
}

std::string Remedy(const std::string& fault) {
    if (geteuid() == 0)
        return fault;
    return fault + "; a run as root repairs it";
}

// Opens path as a lock file into fd, without following a link and never as a standard
// descriptor (a message written there would land in the file): 0, or the errno value with fd
// empty.
Errno OpenLockFd(const std::string& path, int flags, UniqueFd& fd) {
    fd.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags,
                  LOCK_MODE));
    if (!fd.valid())
        return errno;
    if (fd.get() < 3) {
        UniqueFd high(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
        Errno e = high.valid() ? 0 : errno;
        fd = std::move(high);
        return e;
    }
    return 0;
}

// Puts a fresh lock file of the owner's in place of path, by rename, so that a descriptor that
// someone opened while the old file let them keeps no hold on the new one. 0 or the errno.
Errno ReplaceLockFile(const std::string& path, LockOwner owner) {
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    UniqueFd fd;
    Errno e = OpenLockFd(tmp, O_CREAT | O_EXCL, fd);
    if (e != 0)
        return e;
    if (fchown(fd.get(), owner.uid, owner.gid) != 0 || fchmod(fd.get(), LOCK_MODE) != 0)
        e = errno;
    fd.reset();
    if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        e = errno;
    if (e != 0)
        unlink(tmp.c_str());
    return e;
}

// Creates the lock file, its descriptor in fd; one made by root belongs to the owner. 0, or the
// errno value with fd empty (EEXIST when the file is there already).
Errno CreateLockFile(const std::string& path, LockOwner owner, UniqueFd& fd) {
    Errno e = OpenLockFd(path, O_CREAT | O_EXCL, fd);
    if (e != 0)
        return e;
    // Whatever the umask: the owner needs nothing more, and nobody else anything.
    int rc = fchmod(fd.get(), LOCK_MODE);
    if (rc == 0 && geteuid() == 0)
        rc = fchown(fd.get(), owner.uid, owner.gid);
    if (rc != 0) {
        e = errno;
        fd.reset();
        unlink(path.c_str());
    }
    return e;
}

std::string SystemProblem(const std::string& path, const char* what, Errno e) {
    char line[64];
    snprintf(line, sizeof(line), " (errno=%d)", e);
    return std::string("cannot ") + what + " lock file " + path + line;
}

// Opens the usable lock file at path into fd, repairing it when this is a root run: false with
// fd empty and the reason in failure.
bool OpenUsable(const std::string& path, LockOwner owner, UniqueFd& fd, Failure* failure) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Errno e = CreateLockFile(path, owner, fd);
        if (e == 0)
            return true;
        if (e != EEXIST) {
            failure->Set(e, "%s", SystemProblem(path, "create", e).c_str());
            return false;
        }
        struct stat st;
        e = OpenLockFd(path, 0, fd);
        if (e == ENOENT)
            continue;  // removed meanwhile: create it again
        if (e != 0 && e != ELOOP && e != EACCES) {
            failure->Set(e, "%s", SystemProblem(path, "open", e).c_str());
            return false;
        }
        if ((!fd.valid() || fstat(fd.get(), &st) != 0) && lstat(path.c_str(), &st) != 0)
            continue;
        std::string fault = Fault(path, st, owner);
        if (fault.empty() && fd.valid())
            return true;
        if (fault.empty())
            continue;  // not opened, yet nothing wrong with it now: replaced meanwhile
        fd.reset();
        if (geteuid() != 0) {
            failure->Set(EPERM, "%s", Remedy(fault).c_str());
            return false;
        }
        e = ReplaceLockFile(path, owner);
        if (e != 0) {
            failure->Set(e, "%s; %s", fault.c_str(), SystemProblem(path, "replace", e).c_str());
            return false;
        }
    }
    failure->Set(EAGAIN, "%s", SystemProblem(path, "open", EAGAIN).c_str());
    return false;
}

// True when path still names the file of fd: a root run may have replaced a faulty file while
// this one waited for the old one's lock.
bool StillInPlace(int fd, const std::string& path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string OwnerText(const struct stat& st) {
    return UserName(st.st_uid, "") + ":" + GroupName(st.st_gid, "");
}

ChangerLock::~ChangerLock() {
    Unlock();
}

ChangerLock::ChangerLock(ChangerLock&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), held_(other.held_) {
    other.held_ = false;
}

ChangerLock& ChangerLock::operator=(ChangerLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

bool ChangerLock::Open(const std::string& work_dir, const char* name, LockOwner owner,
                       ChangerLock& lock, Failure* failure) {
    std::string path = work_dir + "/" + name;
    lock = ChangerLock();
    UniqueFd fd;
    if (!OpenUsable(path, owner, fd, failure))
        return false;
    lock = ChangerLock(std::move(fd), path);
    return true;
}

Errno ChangerLock::Lock(time_t wait_sec) {
    if (!IsOpen())
        return EBADF;
    if (held_)
        return EDEADLK;
    time_t deadline = time(nullptr) + wait_sec;
    for (;;) {
        Errno e = TakeFlock(fd_.get(), wait_sec, deadline);
        if (e != 0)
            return e;
        if (StillInPlace(fd_.get(), path_))
            break;
        // The file this run waited on was replaced: the lock that counts is the new file's.
        UniqueFd fd;
        e = OpenLockFd(path_, 0, fd);
        if (e != 0)
            return e;
        fd_ = std::move(fd);
    }
    held_ = true;
    return 0;
}

void ChangerLock::Unlock() {
    if (!held_)
        return;
    held_ = false;
    flock(fd_.get(), LOCK_UN);
}

void ChangerLock::Abandon() {
    held_ = false;
    fd_.reset();
    path_.clear();
}

std::string CheckLockFile(const std::string& work_dir, const char* name, LockOwner owner) {
    std::string path = work_dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::string();
    std::string fault = Fault(path, st, owner);
    return fault.empty() ? fault : Remedy(fault);
}
