// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostmutex.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "loghandler.h"
#include "util.h"

// The kernel does not release a semaphore whose holder dies, and a pid recorded beside it may
// belong to an unrelated process by the time anyone looks. So a holder also holds an
// open-file-description lock (F_OFD_SETLK), the tenure, on the semaphore's own file: the kernel
// drops it when the holder's last descriptor of that file goes, however the holder ended, while
// a forked child that shares the descriptor keeps it (a classic fcntl lock would go with any
// close of the file by the process, such as the C library's own in sem_open). The tenure is taken
// before the semaphore and only its owner touches the semaphore:
// - the owner writes "held <pid>" into the file before it decrements the semaphore, and "free"
//   after it has posted. An owner that finds the semaphore at 0 under a "held" record knows
//   that holder is gone and takes its place, leaving the semaphore at 0: nothing is posted, so
//   two waiters never both proceed; the second waits for the tenure like any other.
// - a holder that dies at any step loses the tenure to the kernel; the next owner finds the
//   semaphore at 1, or at 0 under the "held" record, so no step leaves the host blocked.
// - a semaphore at 0 under "free" was taken by a process that keeps no record (an older version
//   of the program): that holder is waited for or refused, as before. While an owner waits for
//   such a holder its record says "waiting", so that its death, say from the storage daemon's
//   SIGTERM, does not make the next owner take the mutex from that live holder.
// The semaphore's own file gives the record the semaphore's owner, mode and lifetime and adds
// no name; the record lies past the page that the semaphore maps.

struct HostMutex::State {
    sem_t* sem = nullptr;
    int tenure = -1;  // the semaphore's file, -1 when it could not be opened
    volatile sig_atomic_t held = 0;
    std::string name;                     // as the caller gave it, for the log
    State* volatile next_held = nullptr;  // in the list of held mutexes

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (sem != nullptr)
            sem_close(sem);
        if (tenure >= 0)
            close(tenure);
    }
};

namespace {

using NamedMutex = HostMutex::State;

const off_t RECORD_OFFSET = 4096;
const size_t RECORD_LEN = 32;
const char FREE_RECORD[RECORD_LEN + 1] = "free                           \n";

int SetTenure(int fd, short type, int cmd) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = RECORD_OFFSET;
    fl.l_len = RECORD_LEN;
    return fcntl(fd, cmd, &fl);
}

// A record that cannot be written leaves the last one; the mutex still works. Its room is
// reserved when the mutex is created, so a full /dev/shm cannot stop it. False on failure.
bool WriteRecord(int fd, const char* record) {
    ssize_t n;
    while ((n = pwrite(fd, record, RECORD_LEN, RECORD_OFFSET)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(RECORD_LEN);
}

// Writes "<state> <pid>" for the calling process; false on failure.
bool WriteOwn(int fd, const char* state) {
    char record[RECORD_LEN + 1];
    memset(record, ' ', RECORD_LEN);
    int n = snprintf(record, sizeof(record), "%s %ld", state, static_cast<long>(getpid()));
    record[n] = ' ';
    record[RECORD_LEN - 1] = '\n';
    return WriteRecord(fd, record);
}

struct Record {
    bool held;
    long pid;  // 0 when the record names none
};

Record ReadRecord(int fd) {
    char buf[RECORD_LEN + 1] = {};
    ssize_t n;
    while ((n = pread(fd, buf, RECORD_LEN, RECORD_OFFSET)) < 0 && errno == EINTR) {
    }
    // A semaphore that nobody has held yet has no record, or only the zeros of its reserved
    // room: that counts as free, and so does a failed read, so that doubt never takes a mutex
    // from a live holder. A record that is there but garbled still says some holder wrote it.
    if (n <= 0 || buf[0] == '\0' || strncmp(buf, "free", 4) == 0 || strncmp(buf, "waiting", 7) == 0)
        return {false, 0};
    long pid = 0;
    if (sscanf(buf, "held %ld", &pid) != 1)
        pid = 0;
    return {true, pid};
}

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

// Takes the tenure: one try for wait_sec 0 (EAGAIN when busy), else waiting until deadline
// (ETIMEDOUT, also at once for a deadline already past; EINTR for a signal of the caller's).
// 0, or the errno.
int TakeTenure(int fd, time_t wait_sec, time_t deadline) {
    if (SetTenure(fd, F_WRLCK, F_OFD_SETLK) == 0)
        return 0;
    int e = errno;
    if (e != EAGAIN && e != EACCES)
        return e;
    if (wait_sec == 0)
        return EAGAIN;
    if (time(nullptr) >= deadline)
        return ETIMEDOUT;
    WaitAlarm alarm(deadline);
    for (;;) {
        wait_ticks = 0;
        if (SetTenure(fd, F_WRLCK, F_OFD_SETLKW) == 0)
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

bool TryTake(sem_t* sem) {
    for (;;) {
        if (sem_trywait(sem) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The semaphore alone: one try for wait_sec 0, else waiting until deadline. 0, or the errno.
int TakeSemaphore(sem_t* sem, time_t wait_sec, time_t deadline) {
    if (wait_sec == 0)
        return TryTake(sem) ? 0 : EAGAIN;
    struct timespec until = {deadline, 0};
    return sem_timedwait(sem, &until) == 0 ? 0 : errno;
}

void LogRecovery(const NamedMutex& m, long pid) {
    if (pid > 0) {
        vlog.Error("WARNING! recovered named mutex %s from dead holder pid=%ld", m.name.c_str(),
                   pid);
    } else {
        vlog.Error("WARNING! recovered named mutex %s from a dead holder of unknown pid",
                   m.name.c_str());
    }
}

// Writes the calling process's record; a failure is logged, since a holder that dies without
// its record is taken for a live one that keeps none, and waited for or skipped by every run.
void RecordOwn(const NamedMutex& m, const char* state) {
    if (WriteOwn(m.tenure, state))
        return;
    int e = errno;
    vlog.Error(
        "ERROR! cannot write the holder record of named mutex %s (errno=%d): should this run die "
        "holding it, later runs cannot recognise that",
        m.name.c_str(), e);
}

// Takes the tenure, then the semaphore or the place of a dead holder. 0, or the errno.
int TakeUnderTenure(NamedMutex& m, time_t wait_sec, time_t deadline) {
    int rc = TakeTenure(m.tenure, wait_sec, deadline);
    if (rc != 0)
        return rc;
    Record prev = ReadRecord(m.tenure);
    RecordOwn(m, "held");
    if (TryTake(m.sem))
        return 0;
    if (prev.held) {
        LogRecovery(m, prev.pid);
        return 0;
    }
    RecordOwn(m, "waiting");
    rc = TakeSemaphore(m.sem, wait_sec, deadline);
    if (rc == 0) {
        RecordOwn(m, "held");
    } else {
        WriteRecord(m.tenure, FREE_RECORD);
        SetTenure(m.tenure, F_UNLCK, F_OFD_SETLK);
    }
    return rc;
}

const char* const REMEDY = "remove it while no trovadex run is active";

std::string SemaphorePath(const char* storage_name) {
    return std::string("/dev/shm/sem.trovadex-") + storage_name;
}

std::string UserName(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string OwnerText(const struct stat& st) {
    struct group* gr = getgrgid(st.st_gid);
    return UserName(st.st_uid) + ":" + (gr ? std::string(gr->gr_name) : std::to_string(st.st_gid));
}

std::string ModeText(const struct stat& st) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

// Another user's file could be emptied or held at will: only the run's own user and root may
// own the file, and nobody else may write it.
std::string FileProblem(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return "named mutex file " + path + " is not a regular file; " + REMEDY;
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return "named mutex file " + path + " belongs to " + OwnerText(st) + " with mode " +
               ModeText(st) + ", not to this run's user " + UserName(geteuid()) + " or to root; " +
               REMEDY;
    }
    if (st.st_mode & S_IWOTH) {
        return "named mutex file " + path + " (owner " + OwnerText(st) + ", mode " + ModeText(st) +
               ") is writable by others; " + REMEDY;
    }
    return std::string();
}

// Writes the whole of data at offset; 0 or the errno.
int WriteAt(int fd, const void* data, size_t len, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return 0;
}

// Creates the semaphore's file whole, as sem_open would, but with mode 0660 whatever the umask,
// the shared group, and the holder record's room allocated, and gives it its name only once
// complete: a semaphore then always has that room, and a full /dev/shm fails the creation
// instead of the record of a holder that may die later. 0, EEXIST when the file exists already,
// or the errno.
int CreateSemaphoreFile(const std::string& path, gid_t group) {
    // Nearly every run finds the file; a full /dev/shm must not fail those.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return EEXIST;
    std::string tmpl = path + ".XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    sem_t init;
    sem_init(&init, 1, 1);
    int e = fchmod(fd, 0660) == 0 ? 0 : errno;
    // Only root may give the file any group; others keep their own when not a member.
    if (!e && group != (gid_t)-1 && fchown(fd, (uid_t)-1, group) != 0 && geteuid() == 0)
        e = errno;
    if (!e)
        e = WriteAt(fd, &init, sizeof(init), 0);
    if (!e)
        e = posix_fallocate(fd, RECORD_OFFSET, RECORD_LEN);
    if (close(fd) != 0 && !e)
        e = errno;
    if (!e && link(tmpl.c_str(), path.c_str()) != 0)
        e = errno;
    unlink(tmpl.c_str());
    return e;
}

// Sets mode 0660 and the shared group on a file this process owns, such as one that an earlier
// version created under a narrow umask. Failures leave the file as it was.
void Repair(int fd, const struct stat& st, gid_t group) {
    if (st.st_uid != geteuid())
        return;
    if ((st.st_mode & 07777) != 0660 && fchmod(fd, 0660) != 0)
        return;
    if (group != (gid_t)-1 && st.st_gid != group)
        (void)!fchown(fd, (uid_t)-1, group);
}

// Reserves the room of the holder record, which lies past the semaphore's page, in a file that
// an earlier version created without it.
void ReserveRecord(const NamedMutex& m, const struct stat& st, const std::string& path) {
    if (st.st_size >= RECORD_OFFSET + static_cast<off_t>(RECORD_LEN))
        return;
    int rc = posix_fallocate(m.tenure, RECORD_OFFSET, RECORD_LEN);
    if (rc != 0) {
        vlog.Error(
            "ERROR! no room for the holder record of named mutex %s in %s (errno=%d): should a "
            "holder die, later runs cannot recognise that",
            m.name.c_str(), path.c_str(), rc);
    }
}

// Posts the semaphore and ends the tenure, if held. Async-signal-safe.
void Release(NamedMutex& m) {
    if (!m.held)
        return;
    m.held = 0;
    // Post before "free": dying in between leaves a semaphore at 1 under "held", which the next
    // owner simply takes, where the other order would leave it at 0 under "free", which reads
    // as a live holder that keeps no record.
    sem_post(m.sem);
    if (m.tenure >= 0) {
        WriteRecord(m.tenure, FREE_RECORD);
        SetTenure(m.tenure, F_UNLCK, F_OFD_SETLK);
    }
}

// The mutexes this process holds, for the termination and crash handlers: the storage daemon
// ends a changer call that runs too long with SIGTERM, and releasing what the run holds keeps
// every later run from waiting on a mutex whose holder is gone. The list is global because a
// signal handler reads it.
NamedMutex* volatile held_list = nullptr;

// Both with signals blocked (SignalsBlocked), so that a handler always finds the list whole.
void MarkHeld(NamedMutex& m) {
    m.held = 1;
    m.next_held = held_list;
    held_list = &m;
}

void Forget(NamedMutex& m) {
    for (NamedMutex* volatile* at = &held_list; *at != nullptr; at = &(*at)->next_held) {
        if (*at == &m) {
            *at = m.next_held;
            break;
        }
    }
}

// The open semaphore of the named mutex, null with the errno in *err.
std::unique_ptr<NamedMutex> OpenNamed(const char* storage_name, gid_t group, int* err) {
    if (storage_name == nullptr || *storage_name == '\0') {
        *err = EINVAL;
        return nullptr;
    }
    // Checked before the semaphore is mapped: an empty file planted by another user would read
    // as a semaphore held for ever.
    if (!HostMutex::CheckFile(storage_name).empty()) {
        *err = EACCES;
        return nullptr;
    }
    std::string path = SemaphorePath(storage_name);
    int rc = CreateSemaphoreFile(path, group);
    if (rc != 0 && rc != EEXIST) {
        *err = rc;
        return nullptr;
    }
    char name[4096];
    snprintf(name, sizeof(name), "/trovadex-%s", storage_name);
    sem_t* sem = sem_open(name, 0);
    if (sem == SEM_FAILED) {
        *err = errno;
        return nullptr;
    }
    std::unique_ptr<NamedMutex> m(new (std::nothrow) NamedMutex);
    if (m == nullptr) {
        sem_close(sem);
        *err = ENOMEM;
        return nullptr;
    }
    m->sem = sem;
    m->name = storage_name;
    // The C library keeps a named semaphore as /dev/shm/sem.<name>. Should that file not open,
    // the mutex works as a bare semaphore, which only lacks the recognition of dead holders.
    m->tenure = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (m->tenure >= 0 && m->tenure < 3) {
        // Never one of the standard descriptors, whose output would land on the semaphore.
        int high = fcntl(m->tenure, F_DUPFD_CLOEXEC, 3);
        close(m->tenure);
        m->tenure = high;
    }
    struct stat st;
    if (m->tenure >= 0 && fstat(m->tenure, &st) == 0) {
        // The file the semaphore came from may have been planted since the check.
        if (!FileProblem(path, st).empty()) {
            *err = EACCES;
            return nullptr;
        }
        Repair(m->tenure, st, group);
        ReserveRecord(*m, st, path);
    }
    // A kernel without open-file-description locks (before Linux 3.15) refuses the request.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    if (m->tenure >= 0 && fcntl(m->tenure, F_OFD_GETLK, &probe) != 0) {
        close(m->tenure);
        m->tenure = -1;
    }
    *err = 0;
    return m;
}

}  // namespace

std::string HostMutex::CheckFile(const char* storage_name) {
    if (storage_name == nullptr || *storage_name == '\0')
        return std::string();
    std::string path = SemaphorePath(storage_name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::string();
    std::string problem = FileProblem(path, st);
    if (problem.empty() && faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        problem = "named mutex file " + path + " (owner " + OwnerText(st) + ", mode " +
                  ModeText(st) + ") cannot be opened by this run's user " + UserName(geteuid()) +
                  "; " + REMEDY;
        // A run as the owner sets the mode and group.
        if (st.st_uid == 0)
            problem += ", or let a run as root repair it";
    }
    return problem;
}

HostMutex::HostMutex() = default;

HostMutex::HostMutex(std::unique_ptr<State> state) : state_(std::move(state)) {}

HostMutex::~HostMutex() {
    Unlock();
}

HostMutex::HostMutex(HostMutex&& other) noexcept = default;

HostMutex& HostMutex::operator=(HostMutex&& other) noexcept {
    if (this != &other) {
        Unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

HostMutex HostMutex::Open(const char* storage_name, gid_t group, int* err) {
    int e = 0;
    HostMutex mutex(OpenNamed(storage_name, group, &e));
    if (err != nullptr)
        *err = e;
    return mutex;
}

int HostMutex::Lock(time_t wait_sec) {
    if (state_ == nullptr)
        return EBADF;
    NamedMutex& m = *state_;
    if (m.held)
        return EDEADLK;
    time_t deadline = time(nullptr) + wait_sec;
    int rc = m.tenure < 0 ? TakeSemaphore(m.sem, wait_sec, deadline)
                          : TakeUnderTenure(m, wait_sec, deadline);
    if (rc != 0)
        return rc;
    SignalsBlocked blocked;
    MarkHeld(m);
    return 0;
}

void HostMutex::Unlock() {
    if (state_ == nullptr || !state_->held)
        return;
    SignalsBlocked blocked;
    Forget(*state_);
    Release(*state_);
}

void HostMutex::Adopt() {
    if (state_ != nullptr && state_->held && state_->tenure >= 0)
        WriteOwn(state_->tenure, "held");
}

int HostMutex::fd() const {
    return state_ != nullptr ? state_->tenure : -1;
}

void HostMutex::Abandon() {
    if (state_ == nullptr)
        return;
    {
        SignalsBlocked blocked;
        Forget(*state_);
        state_->held = 0;
    }
    state_.reset();
}

void ReleaseHeldHostMutexes() {
    SignalsBlocked blocked;
    NamedMutex* m = held_list;
    held_list = nullptr;
    for (; m != nullptr; m = m->next_held)
        Release(*m);
}
