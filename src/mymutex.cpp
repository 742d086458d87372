// SPDX-License-Identifier: GPL-3.0-or-later
#include "mymutex.h"

#include <cerrno>
#include <new>
#include <utility>

#include "hostmutex.h"

namespace {

// Carries a heap-allocated HostMutex through callers as an opaque pointer. Creation hands it out,
// and later calls cast it back. Destroy or close frees it, ending its use.
HostMutex* Handle(void* fd) {
    return static_cast<HostMutex*>(fd);
}

}  // namespace

void* mymutex_create(const char* storage_name, gid_t group) {
    int e = 0;
    HostMutex mutex = HostMutex::Open(storage_name, group, &e);
    if (!mutex.IsOpen()) {
        errno = e;
        return nullptr;
    }
    // A failed allocation gives null with ENOMEM, not an exception.
    HostMutex* handle = new (std::nothrow) HostMutex(std::move(mutex));
    if (handle == nullptr)
        errno = ENOMEM;
    return handle;
}

std::string mymutex_check(const char* storage_name) {
    return HostMutex::CheckFile(storage_name);
}

int mymutex_lock(void* fd, time_t wait_sec) {
    // Lock returns the error number itself; fd must not be null.
    int rc = Handle(fd)->Lock(wait_sec);
    if (rc == 0)
        return 0;
    errno = rc;
    return -1;
}

void mymutex_unlock(void* fd) {
    if (fd != nullptr)
        Handle(fd)->Unlock();
}

void mymutex_adopt(void* fd) {
    if (fd != nullptr)
        Handle(fd)->Adopt();
}

int mymutex_fileno(void* fd) {
    return fd != nullptr ? Handle(fd)->fd() : -1;
}

void mymutex_destroy(const char*, void* fd) {
    delete Handle(fd);
}

void mymutex_close(void* fd) {
    if (fd != nullptr) {
        // Abandon comes first because delete alone releases a held mutex, as in mymutex_destroy.
        Handle(fd)->Abandon();
        delete Handle(fd);
    }
}
