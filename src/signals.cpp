// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "changerconfig.h"
#include "loghandler.h"
#include "mymutex.h"

const char* const CMD_MUTEX = "trovadex-command";
const char* const CONSOLE_MUTEX = "trovadex-bconsole";

namespace {

// The mutexes this run holds, for the termination handler.
void* volatile held_mutex[2] = {nullptr, nullptr};

void ReleaseHeld() {
    for (int i = 0; i < 2; ++i) {
        if (held_mutex[i] != nullptr)
            mymutex_unlock(held_mutex[i]);
    }
}

extern "C" void OnTerminate(int sig) {
    ReleaseHeld();
    _exit(128 + sig);
}

// A crash releases the mutexes too: the state files are replaced atomically, so what the run
// leaves on disk is consistent, while a mutex left held would stall every later run.
extern "C" void OnCrash(int sig) {
    ReleaseHeld();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The group that shares the semaphore files: the configured one, else the user's primary group;
// -1 when neither is known.
gid_t MutexGroup(const TrovadexConfig& conf) {
    if (!conf.group.empty()) {
        if (struct group* gr = getgrnam(conf.group.c_str()))
            return gr->gr_gid;
    }
    if (!conf.user.empty()) {
        if (struct passwd* pw = getpwnam(conf.user.c_str()))
            return pw->pw_gid;
    }
    return (gid_t)-1;
}

}  // namespace

void InstallSignalHandlers() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerminate;
    sigfillset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer build keeps its own reports of these.
    sa.sa_handler = OnCrash;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
#endif
}

void MarkHeld(void* handle, bool held) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < 2; ++i) {
        if (held && held_mutex[i] == nullptr) {
            held_mutex[i] = handle;
            break;
        }
        if (!held && held_mutex[i] == handle) {
            held_mutex[i] = nullptr;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

int LockMutex(void* handle, time_t wait) {
    int rc = mymutex_lock(handle, wait);
    if (rc == 0)
        MarkHeld(handle, true);
    return rc;
}

void UnlockMutex(void* handle) {
    MarkHeld(handle, false);
    mymutex_unlock(handle);
}

void ReleaseMutex(const char* name, void* handle) {
    MarkHeld(handle, false);
    mymutex_destroy(name, handle);
}

void* CreateMutex(const char* name, const TrovadexConfig& conf) {
    void* handle = mymutex_create(name, MutexGroup(conf));
    if (handle == nullptr) {
        int e = errno;
        std::string problem = mymutex_check(name);
        if (problem.empty()) {
            vlog.Error("ERROR! failed to create named mutex errno=%d", e);
            fprintf(stderr, "ERROR! failed to create named mutex errno=%d\n", e);
        } else {
            vlog.Error("ERROR! %s", problem.c_str());
            fprintf(stderr, "ERROR! %s\n", problem.c_str());
        }
    }
    return handle;
}
