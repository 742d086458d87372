// SPDX-License-Identifier: GPL-3.0-or-later
#include "util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A lookup that finds no entry may leave errno at 0; the caller still needs a failure code.
Errno LookupFailure() {
    Errno e = errno;
    return e != 0 ? e : ENOENT;
}

// Room for the groups of nearly every account, so that getgrouplist runs once: each call asks
// every group database again (libnss_systemd's too, where nsswitch.conf names it).
const size_t USUAL_GROUP_COUNT = 64;

// The supplementary groups of a process the storage daemon would run as uname: the user's
// primary group, every group that lists the user, and the chosen group. initgroups alone adds
// only the listed ones and the chosen one, which leaves out the primary group that gives access
// to files such as /etc/bacula/bconsole.conf. 0 or the errno.
Errno SupplementaryGroups(const char* uname, gid_t primary, gid_t chosen,
                          std::vector<gid_t>& groups) {
    groups.assign(USUAL_GROUP_COUNT, 0);
    int count = (int)groups.size();
    if (getgrouplist(uname, primary, groups.data(), &count) < 0) {
        // Too small: count now says how many there are.
        groups.assign((size_t)count + 1, 0);
        if (getgrouplist(uname, primary, groups.data(), &count) < 0)
            return EINVAL;
    }
    groups.resize((size_t)count);
    if (std::find(groups.begin(), groups.end(), chosen) == groups.end())
        groups.push_back(chosen);
    return 0;
}

// The credentials of the account uname, whose user id is uid and primary group primary, with
// group gname (empty: the primary one): 0, or the errno value of a failed lookup.
Errno AccountCredentials(const char* uname, uid_t uid, gid_t primary, const char* gname,
                         Credentials& creds) {
    creds.uid = uid;
    creds.gid = primary;
    if (gname != nullptr && *gname != '\0') {
        errno = 0;
        struct group* gr = getgrnam(gname);
        if (gr == nullptr)
            return LookupFailure();
        creds.gid = gr->gr_gid;
    }
    return SupplementaryGroups(uname, primary, creds.gid, creds.groups);
}

// Names the target user in the environment, as a login would, for the console and for anything
// that looks there for a home directory.
void SetUserEnvironment(const std::string& name, const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("USER", name.c_str(), 1);
    setenv("LOGNAME", name.c_str(), 1);
}

}  // namespace

Errno RunCredentials(const char* uname, const char* gname, Credentials& creds) {
    errno = 0;
    struct passwd* pw = getpwnam(uname);
    if (pw == nullptr)
        return LookupFailure();
    return AccountCredentials(uname, pw->pw_uid, pw->pw_gid, gname, creds);
}

Errno SwitchCredentials(const Credentials& creds) {
    // Groups first, while the process still has root's rights to change them.
    if (setgroups(creds.groups.size(), creds.groups.data()) != 0)
        return errno;
    if (setgid(creds.gid) != 0)
        return errno;
    if (setuid(creds.uid) != 0)
        return errno;
    return 0;
}

Errno BecomeUser(const char* uname, const char* gname) {
    if (uname == nullptr || *uname == '\0') {
        return 0;
    }
    // The effective user decides: a binary made setuid root keeps a caller's real user id, and
    // must still not run on with root's rights.
    if (geteuid() != 0) {
        return 0;
    }
    errno = 0;
    struct passwd* pw = getpwnam(uname);
    if (pw == nullptr) {
        return LookupFailure();
    }
    // Copied: the group lookups below may reuse the buffer pw points into.
    std::string name = pw->pw_name;
    std::string home = pw->pw_dir;
    uid_t uid = pw->pw_uid;
    gid_t primary = pw->pw_gid;
    if (uid == 0) {
        return 0;
    }
    Credentials creds;
    Errno e = AccountCredentials(name.c_str(), uid, primary, gname, creds);
    if (e == 0)
        e = SwitchCredentials(creds);
    if (e != 0)
        return e;
    SetUserEnvironment(name, home);
    return 0;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

Errno UniqueFd::Close() {
    int fd = release();
    // Linux releases the descriptor even when close() fails, so it is never retried.
    if (fd >= 0 && close(fd) != 0)
        return errno;
    return 0;
}

UmaskGuard::UmaskGuard(mode_t mask) : old_(umask(mask)) {}

UmaskGuard::~UmaskGuard() {
    umask(old_);
}

Errno OpenForRead(const char* path, FilePtr& fs) {
    fs.reset();
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return errno;
    fs.reset(fdopen(fd.get(), "r"));
    if (!fs)
        return errno;
    fd.release();
    return 0;
}

Errno OpenLogFile(const char* path, FILE*& fs) {
    // O_NOFOLLOW: a link put in the log's place would send the lines, and their mode, elsewhere.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    UniqueFd fd(open(path, flags | O_CREAT | O_EXCL, 0640));
    // The umask may have narrowed the new file's mode; an existing log keeps its own.
    bool ok = fd.valid() && fchmod(fd.get(), 0640) == 0;
    if (!fd.valid() && errno == EEXIST) {
        fd.reset(open(path, flags));
        ok = fd.valid();
    }
    fs = ok ? fdopen(fd.get(), "a") : nullptr;
    if (fs == nullptr)
        return errno;
    fd.release();
    return 0;
}

Errno ReadFirstLine(FILE* fs, std::string& line) {
    errno = 0;
    if (ReadLine(line, fs) != nullptr || feof(fs))
        return 0;
    Errno e = errno;
    return e ? e : EIO;
}

Errno WriteAll(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0) {
            Errno e = errno;
            if (e == EINTR)
                continue;
            return e;
        }
        if (n == 0)
            return ENOSPC;
        done += (size_t)n;
    }
    return 0;
}

Errno ReadUpTo(int fd, char* buf, size_t len, size_t& done) {
    done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return 0;
}

Errno ReadToEnd(int fd, std::string& text, size_t max) {
    text.clear();
    char buf[4096];
    for (;;) {
        size_t n = 0;
        Errno e = ReadUpTo(fd, buf, sizeof buf, n);
        if (e != 0)
            return e;
        text.append(buf, n);
        if (n < sizeof buf || text.size() >= max)
            return 0;
    }
}

namespace {

const char TEMP_INFIX[] = ".tmp.";
const size_t TEMP_RANDOM_LEN = 6;  // the XXXXXX of mkostemp

// True when path is a regular file of mode 0640 holding exactly text. Most runs find the state
// they would write already on disk; skipping the rewrite saves a sync per file and run.
bool HoldsText(const std::string& path, const std::string& text) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 07777) != 0640 || st.st_size != (off_t)text.size()) {
        return false;
    }
    // One byte more than expected tells a file that grew since the stat.
    std::string buf(text.size() + 1, '\0');
    size_t n = 0;
    return ReadUpTo(fd.get(), &buf[0], buf.size(), n) == 0 && n == text.size() &&
           buf.compare(0, text.size(), text) == 0;
}

}  // namespace

bool IsReplaceTempName(const std::string& name, std::string& base) {
    const size_t infix_len = sizeof(TEMP_INFIX) - 1;
    if (name.size() <= infix_len + TEMP_RANDOM_LEN)
        return false;
    size_t at = name.size() - TEMP_RANDOM_LEN - infix_len;
    if (name.compare(at, infix_len, TEMP_INFIX) != 0)
        return false;
    for (size_t i = at + infix_len; i < name.size(); ++i) {
        unsigned char c = (unsigned char)name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum)
            return false;
    }
    base = name.substr(0, at);
    return true;
}

Errno ReplaceFile(const std::string& path, const std::string& text, bool& create_failed) {
    create_failed = false;
    if (HoldsText(path, text))
        return 0;
    std::string tmpl = path + TEMP_INFIX + std::string(TEMP_RANDOM_LEN, 'X');
    create_failed = true;
    UniqueFd fd(mkostemp(&tmpl[0], O_CLOEXEC));
    if (!fd.valid())
        return errno;
    create_failed = false;
    // mkostemp creates 0600; a state file gets what umask 027 gives a new file.
    Errno e = fchmod(fd.get(), 0640) == 0 ? 0 : errno;
    if (!e)
        e = WriteAll(fd.get(), text.data(), text.size());
    // The data must be on disk before the new name is, or a power cut could leave an empty file
    // under it. The directory is not synced: a lost rename only brings back the previous state,
    // which every reader handles.
    if (!e && fsync(fd.get()) != 0)
        e = errno;
    // A full disk may only show at close.
    Errno close_err = fd.Close();
    if (!e)
        e = close_err;
    if (!e && rename(tmpl.c_str(), path.c_str()) != 0)
        e = errno;
    if (e)
        unlink(tmpl.c_str());
    return e;
}

Errno ReplaceFile(const std::string& path, const std::string& text) {
    bool create_failed = false;
    return ReplaceFile(path, text, create_failed);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool NextPathComponent(const std::string& path, size_t& pos, std::string& comp) {
    while (pos < path.size()) {
        size_t end = std::min(path.find('/', pos), path.size());
        comp = path.substr(pos, end - pos);
        pos = end + 1;
        if (!comp.empty() && comp != ".")
            return true;
    }
    return false;
}

DirOwners::DirOwners()
    : uid_((uid_t)-1), gid_((gid_t)-1), uid_looked_up_(false), gid_looked_up_(true) {}

DirOwners::DirOwners(const std::string& user, const std::string& group)
    : user_(user),
      group_(group),
      uid_((uid_t)-1),
      gid_((gid_t)-1),
      uid_looked_up_(false),
      gid_looked_up_(false) {}

bool DirOwners::TrustsUser(uid_t uid) const {
    if (uid == 0)
        return true;
    if (!uid_looked_up_) {
        struct passwd* pw = user_.empty() ? nullptr : getpwnam(user_.c_str());
        uid_ = user_.empty() ? geteuid() : pw ? pw->pw_uid : (uid_t)-1;
        uid_looked_up_ = true;
    }
    return uid == uid_ && uid_ != (uid_t)-1;
}

bool DirOwners::TrustsGroup(gid_t gid) const {
    if (!gid_looked_up_) {
        struct group* gr = getgrnam(group_.c_str());
        gid_ = gr ? gr->gr_gid : (gid_t)-1;
        gid_looked_up_ = true;
    }
    return gid == gid_ && gid_ != (gid_t)-1;
}

bool DirOwners::Remembers(const std::string& dir, bool above) const {
    auto found = fine_.find(dir);
    return found != fine_.end() && (above || found->second);
}

void DirOwners::Remember(const std::string& dir, bool above) const {
    fine_[dir] = fine_[dir] || !above;
}

std::string UserName(uid_t uid, const char* unknown) {
    struct passwd* pw = getpwuid(uid);
    return pw ? std::string(pw->pw_name) : unknown + std::to_string(uid);
}

std::string GroupName(gid_t gid, const char* unknown) {
    struct group* gr = getgrgid(gid);
    return gr ? std::string(gr->gr_name) : unknown + std::to_string(gid);
}

namespace {

// The trust problem of the directory dir, whose status is st, as above or as relied on; a
// directory found fine is remembered.
std::string Judge(const std::string& dir, const struct stat& st, const DirOwners& owners,
                  bool above) {
    std::string why = DirectoryTrustProblem(dir, st, owners, above);
    if (why.empty())
        owners.Remember(dir, above);
    return why;
}

// The trust problem of the way to path, an absolute path, with path itself judged as above when
// last_above is set. The way ends quietly where an entry is missing or no directory. Links are
// followed only when follow is set: their targets come from realpath, so a link on the way to
// one is a change made while it is checked.
std::string WayTrustProblem(const std::string& path, const DirOwners& owners, bool follow,
                            bool last_above) {
    size_t pos = 0;
    std::string comp;
    bool more = NextPathComponent(path, pos, comp);
    std::string at = "/";
    struct stat st;
    if (!owners.Remembers(at, more || last_above)) {
        if (lstat(at.c_str(), &st) != 0)
            return std::string();
        std::string why = Judge(at, st, owners, more || last_above);
        if (!why.empty())
            return why;
    }
    while (more) {
        // at holds no link, so its parent is found by name.
        std::string next = comp == ".." ? DirectoryOf(at)
                           : at == "/"  ? "/" + comp
                                        : at + "/" + comp;
        more = NextPathComponent(path, pos, comp);
        bool above = more || last_above;
        at = next;
        if (owners.Remembers(at, above))
            continue;
        if (lstat(at.c_str(), &st) != 0)
            return std::string();
        if (S_ISLNK(st.st_mode)) {
            std::string why;
            char* target = follow ? realpath(at.c_str(), nullptr) : nullptr;
            if (target == nullptr) {
                if (!follow)
                    Format(why, "%s changed while it was checked", at.c_str());
                return why;
            }
            at = target;
            free(target);
            why = WayTrustProblem(DirectoryOf(at), owners, false, true);
            if (!why.empty() || lstat(at.c_str(), &st) != 0)
                return why;
        }
        if (!S_ISDIR(st.st_mode))
            return std::string();
        std::string why = Judge(at, st, owners, above);
        if (!why.empty())
            return why;
    }
    return std::string();
}

}  // namespace

std::string DirectoryTrustProblem(const std::string& path, const struct stat& st,
                                  const DirOwners& owners, bool above) {
    std::string why;
    unsigned mode = st.st_mode & 07777;
    if (!owners.TrustsUser(st.st_uid)) {
        Format(why, "the directory %s belongs to %s, who is neither the configured user nor root",
               path.c_str(), UserName(st.st_uid).c_str());
    } else if ((mode & S_IWOTH) && !(above && (mode & S_ISVTX))) {
        Format(why,
               above ? "the directory %s is writable by others and not sticky (mode %04o)"
                     : "the directory %s is writable by others (mode %04o)",
               path.c_str(), mode);
    } else if (!above && (mode & S_IWGRP) && !owners.TrustsGroup(st.st_gid)) {
        Format(why,
               "the directory %s is writable by the group %s, which is not the configured group "
               "(mode %04o)",
               path.c_str(), GroupName(st.st_gid).c_str(), mode);
    }
    return why;
}

std::string PathTrustProblem(const std::string& path, const DirOwners& owners) {
    if (path.empty() || path[0] == '/')
        return WayTrustProblem(path, owners, true, false);
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        return std::string();
    std::string full = std::string(cwd) + "/" + path;
    free(cwd);
    return WayTrustProblem(full, owners, true, false);
}
