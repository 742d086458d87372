// SPDX-License-Identifier: GPL-3.0-or-later
// Host-wide mutexes built on POSIX named semaphores ("/trovadex-" + name), which recognise a
// holder that no longer exists and take its mutex over.
#ifndef TROVADEX_HOSTMUTEX_H
#define TROVADEX_HOSTMUTEX_H

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

// One process's handle of a host-wide mutex; move-only. Its destructor releases the mutex if
// this handle holds it, then closes the handle. The semaphore itself persists: every run of
// every user of an installation shares it.
class HostMutex {
public:
    // An empty handle: holds nothing, and Lock() refuses it with EBADF.
    HostMutex();
    ~HostMutex();
    HostMutex(HostMutex&& other) noexcept;
    HostMutex& operator=(HostMutex&& other) noexcept;
    HostMutex(const HostMutex&) = delete;
    HostMutex& operator=(const HostMutex&) = delete;

    // Opens or creates the named mutex (initial value 1). The semaphore's file gets mode 0660
    // whatever the umask and, when group is not (gid_t)-1, that group, so that root's runs and
    // the configured user's runs of one installation share it; a file this process owns is set
    // so. A file that CheckFile finds fault with is refused with EACCES before it is used. On
    // failure an empty handle, with the errno in *err (EINVAL for a null or empty name);
    // *err is 0 on success. The holder record's room in the file is reserved here.
    static HostMutex Open(const char* storage_name, gid_t group, int* err);

    // What keeps this process from using the semaphore file of the named mutex: one line naming
    // the file, its owner and mode and what to do; empty when the file is missing or usable. A
    // file must be a regular file owned by the run's effective user or by root, not writable by
    // others.
    static std::string CheckFile(const char* storage_name);

    // True unless the handle is empty.
    bool IsOpen() const { return state_ != nullptr; }

    // Takes the mutex: wait_sec 0 tries once (EAGAIN when busy); otherwise waits until the
    // current second plus wait_sec (ETIMEDOUT, EINTR). 0 when taken, else the errno value. A
    // mutex whose holder has died is taken over at once, also by a single try, with a
    // "WARNING! " log line naming the dead holder's pid; a live holder is waited for or refused
    // as always. EDEADLK when this handle holds the mutex already. A mutex taken joins those
    // that ReleaseHeldHostMutexes releases.
    int Lock(time_t wait_sec);

    // Releases the mutex if this handle holds it; otherwise does nothing, so a mutex is never
    // released twice. Async-signal-safe.
    void Unlock();

    // Records the calling process as the holder: for a child forked by the holder that takes
    // the holding over, so that the log names the right process should it die. Nothing when
    // not held.
    void Adopt();

    // The descriptor that keeps a held mutex tied to its holder's life, -1 when there is none.
    // A forked child that takes the mutex over must keep it open; it is close-on-exec.
    int fd() const;

    // Closes the handle without releasing the mutex, leaving it empty: for the parent of a
    // forked child that holds the mutex from now on, which keeps the holding alive. Called
    // with no forked child sharing the handle, it gives a holding up as if the holder had
    // died.
    void Abandon();

    // The open semaphore, its file and the holding; opaque outside hostmutex.cpp.
    struct State;

private:
    explicit HostMutex(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Releases every mutex that this process holds: for the termination and crash handlers, so
// that no later run waits on a mutex whose holder is gone. Async-signal-safe.
void ReleaseHeldHostMutexes();

#endif
