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

const char* const CMD_MUTEX = "trovadex-command";
const char* const CONSOLE_MUTEX = "trovadex-bconsole";

namespace {

extern "C" void OnTerminate(int sig) {
    ReleaseHeldHostMutexes();
    _exit(128 + sig);
}

// A crash releases the mutexes too: the state files are replaced atomically, so what the run
// leaves on disk is consistent, while a mutex left held would stall every later run.
extern "C" void OnCrash(int sig) {
    ReleaseHeldHostMutexes();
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

HostMutex CreateMutex(const char* name, const TrovadexConfig& conf) {
    int e = 0;
    HostMutex mutex = HostMutex::Open(name, MutexGroup(conf), &e);
    if (!mutex.IsOpen()) {
        std::string problem = HostMutex::CheckFile(name);
        if (problem.empty()) {
            vlog.Error("ERROR! failed to create named mutex errno=%d", e);
            fprintf(stderr, "ERROR! failed to create named mutex errno=%d\n", e);
        } else {
            vlog.Error("ERROR! %s", problem.c_str());
            fprintf(stderr, "ERROR! %s\n", problem.c_str());
        }
    }
    return mutex;
}
