#include "util.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A lookup that finds no entry may leave errno at 0; the caller still needs a failure code.
int LookupFailure() {
    int e = errno;
    return e != 0 ? e : ENOENT;
}

}  // namespace

int drop_privs(const char* uname, const char* gname) {
    if (uname == nullptr || *uname == '\0') {
        return 0;
    }
    if (getuid() != 0) {
        return 0;
    }
    errno = 0;
    struct passwd* pw = getpwnam(uname);
    if (pw == nullptr) {
        return LookupFailure();
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (uid == 0) {
        return 0;
    }
    if (gname != nullptr && *gname != '\0') {
        errno = 0;
        struct group* gr = getgrnam(gname);
        if (gr == nullptr) {
            return LookupFailure();
        }
        gid = gr->gr_gid;
    }
    // Groups first, while the process still has root's rights to change them.
    if (initgroups(uname, gid) != 0) {
        return errno;
    }
    if (setgid(gid) != 0) {
        return errno;
    }
    if (setuid(uid) != 0) {
        return errno;
    }
    return 0;
}
