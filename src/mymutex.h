// SPDX-License-Identifier: GPL-3.0-or-later
// The handle API of the named mutexes, over HostMutex, for the callers not yet moved to it.
#ifndef TROVADEX_MYMUTEX_H
#define TROVADEX_MYMUTEX_H

#include <sys/types.h>

#include <ctime>
#include <string>

// A new HostMutex::Open of the named mutex; null with errno on failure.
void* mymutex_create(const char* storage_name, gid_t group = (gid_t)-1);

// HostMutex::CheckFile.
std::string mymutex_check(const char* storage_name);

// HostMutex::Lock: 0 when taken, -1 with errno otherwise.
int mymutex_lock(void* fd, time_t wait_sec);

// HostMutex::Unlock. Async-signal-safe.
void mymutex_unlock(void* fd);

// HostMutex::Adopt.
void mymutex_adopt(void* fd);

// HostMutex::fd.
int mymutex_fileno(void* fd);

// Releases a held mutex and closes the handle; name is ignored. Null fd does nothing.
void mymutex_destroy(const char* name, void* fd);

// HostMutex::Abandon, then frees the handle. Null fd does nothing.
void mymutex_close(void* fd);

#endif
