// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "changerconfig.h"
#include "loghandler.h"

namespace {

extern "C" void OnTerminate(int sig) {
    _exit(128 + sig);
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
}

LockOwner ChangerLockOwner(const TrovadexConfig& conf) {
    LockOwner owner{geteuid(), getegid()};
    // Only a run as root gives its files to someone else; the others need no look-up.
    if (owner.uid != 0)
        return owner;
    if (struct passwd* pw = getpwnam(conf.changer_user.c_str())) {
        owner.uid = pw->pw_uid;
        owner.gid = pw->pw_gid;
    }
    if (struct group* gr = getgrnam(conf.changer_group.c_str()))
        owner.gid = gr->gr_gid;
    return owner;
}

ChangerLock OpenRunLock(const char* name, const TrovadexConfig& conf) {
    std::string problem;
    ChangerLock lock = ChangerLock::Open(conf.work_dir, name, ChangerLockOwner(conf), &problem);
    if (!lock.IsOpen()) {
        vlog.Error("ERROR! %s", problem.c_str());
        fprintf(stderr, "ERROR! %s\n", problem.c_str());
    }
    return lock;
}
