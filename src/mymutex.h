// Host-wide mutexes built on POSIX named semaphores ("/trovadex-" + name).
#ifndef TROVADEX_MYMUTEX_H
#define TROVADEX_MYMUTEX_H

#include <ctime>

// Opens or creates the named mutex (mode 0770, initial value 1). Null with errno on failure;
// EINVAL for a null or empty name. The handle is closed by mymutex_destroy or mymutex_close.
void* mymutex_create(const char* storage_name);

// Takes the mutex: wait_sec 0 tries once (EAGAIN when busy); otherwise waits until the current
// second plus wait_sec (ETIMEDOUT, EINTR). 0 when taken, -1 with errno otherwise.
int mymutex_lock(void* fd, time_t wait_sec);

// Releases the mutex.
void mymutex_unlock(void* fd);

// Releases and closes a held mutex, then unlinks the semaphore called name (as given, without
// the prefix, so the shared semaphores persist). Null fd or name skip their step.
void mymutex_destroy(const char* name, void* fd);

// Closes a handle whose lock the process does not hold, without releasing it.
void mymutex_close(void* fd);

#endif
