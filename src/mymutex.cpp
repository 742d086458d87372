#include "mymutex.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>

void* mymutex_create(const char* storage_name) {
    if (storage_name == nullptr || *storage_name == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    char name[4096];
    snprintf(name, sizeof(name), "/trovadex-%s", storage_name);
    sem_t* sem = sem_open(name, O_CREAT, 0770, 1);
    if (sem == SEM_FAILED) {
        return nullptr;
    }
    return sem;
}

int mymutex_lock(void* fd, time_t wait_sec) {
    sem_t* sem = static_cast<sem_t*>(fd);
    if (wait_sec == 0) {
        return sem_trywait(sem) == 0 ? 0 : -1;
    }
    struct timespec deadline;
    deadline.tv_sec = time(nullptr) + wait_sec;
    deadline.tv_nsec = 0;
    return sem_timedwait(sem, &deadline) == 0 ? 0 : -1;
}

void mymutex_unlock(void* fd) {
    sem_post(static_cast<sem_t*>(fd));
}

void mymutex_destroy(const char* name, void* fd) {
    if (fd != nullptr) {
        sem_post(static_cast<sem_t*>(fd));
        sem_close(static_cast<sem_t*>(fd));
    }
    // The name is passed without the prefix on purpose: the shared semaphores must persist.
    if (name != nullptr && *name != '\0') {
        sem_unlink(name);
    }
}

void mymutex_close(void* fd) {
    if (fd != nullptr) {
        sem_close(static_cast<sem_t*>(fd));
    }
}
