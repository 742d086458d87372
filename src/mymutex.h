// SPDX-License-Identifier: GPL-3.0-or-later
// Host-wide mutexes built on POSIX named semaphores ("/trovadex-" + name), which recognise a
// holder that no longer exists and take its mutex over.
#ifndef TROVADEX_MYMUTEX_H
#define TROVADEX_MYMUTEX_H

#include <sys/types.h>

#include <ctime>
#include <string>

// Opens or creates the named mutex (initial value 1). The semaphore's file gets mode 0660
// whatever the umask and, when group is not (gid_t)-1, that group, so that root's runs and the
// configured user's runs of one installation share it; a file this process owns is set so. A
// file that mymutex_check finds fault with is refused with EACCES before it is used. Null with
// errno on failure; EINVAL for a null or empty name. The handle is closed by mymutex_destroy or
// mymutex_close; the holder record's room in the file is reserved here.
void* mymutex_create(const char* storage_name, gid_t group = (gid_t)-1);

// What keeps this process from using the semaphore file of the named mutex: one line naming the
// file, its owner and mode and what to do; empty when the file is missing or usable. A file
// must be a regular file owned by the run's effective user or by root, not writable by others.
std::string mymutex_check(const char* storage_name);

// Takes the mutex: wait_sec 0 tries once (EAGAIN when busy); otherwise waits until the current
// second plus wait_sec (ETIMEDOUT, EINTR). 0 when taken, -1 with errno otherwise. A mutex whose
// holder has died is taken over at once, also by a single try, with a "WARNING! " log line
// naming the dead holder's pid; a live holder is waited for or refused as always. EDEADLK when
// this handle holds the mutex already.
int mymutex_lock(void* fd, time_t wait_sec);

// Releases the mutex if this handle holds it; otherwise does nothing, so a mutex is never
// released twice. Async-signal-safe.
void mymutex_unlock(void* fd);

// Records the calling process as the holder: for a child forked by the holder that takes the
// holding over, so that the log names the right process should it die. Nothing when not held.
void mymutex_adopt(void* fd);

// The descriptor that keeps a held mutex tied to its holder's life, -1 when there is none. A
// forked child that takes the mutex over must keep it open; it is close-on-exec.
int mymutex_fileno(void* fd);

// Releases and closes a held mutex, then unlinks the semaphore called name (as given, without
// the prefix, so the shared semaphores persist). Null fd or name skip their step.
void mymutex_destroy(const char* name, void* fd);

// Closes a handle without releasing its mutex. Closing a held handle gives the holding up as if
// the holder had died, unless a forked child still shares the handle's descriptor.
void mymutex_close(void* fd);

#endif
