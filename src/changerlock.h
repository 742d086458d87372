// SPDX-License-Identifier: GPL-3.0-or-later
// The locks of one changer: flock(2) locks on files of its work directory, which only the
// changer's own account may open and which the kernel releases when their holder ends.
#ifndef TROVADEX_CHANGERLOCK_H
#define TROVADEX_CHANGERLOCK_H

#include <sys/types.h>

#include <ctime>
#include <string>

#include "failure.h"
#include "util.h"

// Serialises the runs of the changer: every state file is read and written under it.
extern const char* const COMMAND_LOCK_FILE;
// Held by the run that talks to the console, so that one console talks to Bacula at a time; a
// run that finds it held was started on behalf of that run's console or must leave its commands
// to it.
extern const char* const CONSOLE_LOCK_FILE;
// Held by the one watch of the changer for as long as it runs.
extern const char* const WATCH_LOCK_FILE;
// Seconds a run waits for the command lock.
constexpr time_t COMMAND_LOCK_WAIT = 300;

// The account that owns a changer's lock files.
struct LockOwner {
    uid_t uid;
    gid_t gid;
};

// One open lock file of a changer, and whether this process holds its lock; move-only. The
// destructor releases a held lock and closes the file. A forked child shares the lock: it stays
// held until the last process that has the file open lets go or ends.
class ChangerLock {
public:
    // An empty lock: holds nothing, and Lock() refuses it with EBADF.
    ChangerLock() = default;
    ~ChangerLock();
    ChangerLock(ChangerLock&& other) noexcept;
    ChangerLock& operator=(ChangerLock&& other) noexcept;
    ChangerLock(const ChangerLock&) = delete;
    ChangerLock& operator=(const ChangerLock&) = delete;

    // Opens the lock file name in work_dir, creating it when missing, without following a link.
    // The file must be a regular file of owner's uid with mode 0600: nobody else may even open
    // it, since a lock can be taken through any descriptor. A run as root creates and repairs
    // the file so; any other run refuses a file that is not so. The lock in lock: false, with lock
    // empty and one line in failure that names the file, what is wrong and what to do.
    static bool Open(const std::string& work_dir, const char* name, LockOwner owner,
                     ChangerLock& lock, Failure* failure);

    // True unless the lock is empty.
    bool IsOpen() const { return fd_.get() >= 0; }
    // True while this process holds the lock.
    bool IsHeld() const { return held_; }

    // Takes the lock: wait_sec 0 tries once (EAGAIN when another holds it); otherwise waits
    // until the current second plus wait_sec (ETIMEDOUT; EINTR when a signal of the caller's
    // ends the wait). 0 when taken, else the errno value; EDEADLK when held already.
    Errno Lock(time_t wait_sec);

    // Releases the lock if this process holds it, for every process that shares it.
    void Unlock();

    // The lock file's descriptor, -1 when empty; close-on-exec. A forked child that takes the
    // lock over must keep it open.
    int fd() const { return fd_.get(); }

    // Closes the file without releasing the lock, leaving this object empty: for the parent of
    // a forked child that holds the lock from now on.
    void Abandon();

private:
    ChangerLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
    bool held_ = false;
};

// "user:group" of the file st describes, numbers for ids without a name.
std::string OwnerText(const struct stat& st);

// What keeps the lock file name in work_dir from being used by runs of owner: one line as
// ChangerLock::Open would give it; empty when the file is missing (the first run makes it) or
// usable.
std::string CheckLockFile(const std::string& work_dir, const char* name, LockOwner owner);

#endif
