// SPDX-License-Identifier: GPL-3.0-or-later
#include "runlocks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "changerconfig.h"
#include "kepttexts.h"
#include "loghandler.h"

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

namespace {

// A lock file that a run of another user made would belong to that user, and the changer's own
// runs would refuse it: only the changer's user and root make them. A changer of user root is
// run by whoever runs it, unswitched. Empty when this run may.
std::string CreationProblem(const char* name, const TrovadexConfig& conf) {
    uid_t me = geteuid();
    std::string path = conf.work_dir + "/" + name;
    struct stat st;
    if (me == 0 || lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return std::string();
    struct passwd* pw = getpwnam(conf.changer_user.c_str());
    if (pw == nullptr || pw->pw_uid == me || pw->pw_uid == 0)
        return std::string();
    return "lock file " + path + " does not exist yet, and only the changer's user " +
           conf.changer_user + " or root may make it";
}

}  // namespace

ChangerLock OpenRunLock(const char* name, const TrovadexConfig& conf) {
    std::string problem = CreationProblem(name, conf);
    Failure failure;
    ChangerLock lock;
    if (!problem.empty())
        failure.Set(EPERM, "%s", problem.c_str());
    else
        ChangerLock::Open(conf.work_dir, name, ChangerLockOwner(conf), lock, &failure);
    if (!lock.IsOpen())
        ReportError("ERROR! %s", failure.message());
    return lock;
}

bool TakeCommandLock(ChangerLock& cmd_lock) {
    Errno e = cmd_lock.Lock(COMMAND_LOCK_WAIT);
    if (e != 0)
        ReportError(TEXT_COMMAND_LOCK_FAILED, e);
    return e == 0;
}

ChangerLock LockCommand(const TrovadexConfig& conf) {
    ChangerLock cmd_lock = OpenRunLock(COMMAND_LOCK_FILE, conf);
    if (!cmd_lock.IsOpen() || !TakeCommandLock(cmd_lock))
        return ChangerLock();
    return cmd_lock;
}
