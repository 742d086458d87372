// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a run to make fsync() and fdatasync() fail with EIO for every file directly in
// the directory TROVADEX_FAIL_FSYNC_DIR, as a disk that cannot store what was written would;
// other files sync as usual.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// True when fd is open on a file whose directory is TROVADEX_FAIL_FSYNC_DIR.
bool InFailingDir(int fd) {
    const char* dir = getenv("TROVADEX_FAIL_FSYNC_DIR");
    if (dir == nullptr || *dir == '\0')
        return false;
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    const char* slash = strrchr(path, '/');
    size_t len = strlen(dir);
    return slash != nullptr && (size_t)(slash - path) == len && strncmp(path, dir, len) == 0;
}

using SyncFn = int (*)(int);

int Sync(const char* name, int fd) {
    if (InFailingDir(fd)) {
        errno = EIO;
        return -1;
    }
    SyncFn real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name));
    return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
    return Sync("fsync", fd);
}

extern "C" int fdatasync(int fd) {
    return Sync("fdatasync", fd);
}
