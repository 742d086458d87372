// SPDX-License-Identifier: GPL-3.0-or-later
// Privilege handling, owners of descriptors, streams and directories, and state file writes.
#ifndef TROVADEX_UTIL_H
#define TROVADEX_UTIL_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "failure.h"
#include "text.h"

// Switches a process whose effective user is root to user uname, with group gname (or the
// user's primary group when gname is empty) as its group and the user's primary group and
// memberships as supplementary groups; HOME, USER and LOGNAME then name the user. 0 when the run
// may go on, else the errno value of the lookup or switch that failed.
Errno BecomeUser(const char* uname, const char* gname);

// The user, group and supplementary groups a process runs with.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The credentials BecomeUser gives a process that root starts for user uname and group gname
// (empty: the user's primary group) in creds: 0, or the errno value of a failed lookup.
Errno RunCredentials(const char* uname, const char* gname, Credentials& creds);

// Makes creds the credentials of this process, whose effective user must be root: supplementary
// groups, then group, then user. 0, or the errno value of the step that failed.
Errno SwitchCredentials(const Credentials& creds);

// Owns one file descriptor (-1 for none) and closes it on destruction unless released.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& b) noexcept : fd_(b.release()) {}
    UniqueFd& operator=(UniqueFd&& b) noexcept {
        if (this != &b)
            reset(b.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the returned descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the owned descriptor, ignoring the result, and takes fd.
    void reset(int fd = -1);
    // Closes the owned descriptor for one that carried written data: 0 (also when none is
    // owned), or the errno value of close(). The descriptor is gone either way.
    Errno Close();

private:
    int fd_;
};

// Closes a stream that was only read; a writer checks fclose itself.
struct FileCloser {
    void operator()(FILE* fs) const { fclose(fs); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Blocks every signal for the lifetime of the object, then restores the mask it found: around a
// fork, or a change to what a signal handler reads, so that no handler sees it half done.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

    // The mask before the object, for a forked child that restores it itself.
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

// Sets the process umask to mask for the lifetime of the object, then restores the old one.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask);
    ~UmaskGuard();
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

// Opens path for reading, close-on-exec and without blocking, so that a FIFO planted in place
// of a file cannot hold the run forever (it reads as empty when nobody writes to it). Null with
// the stream in fs: 0, or the errno value of the failure (fs empty).
Errno OpenForRead(const char* path, FilePtr& fs);

// Reads the first line of fs into line (empty for an empty file): 0, or the errno value of a
// read error (EIO when the stream gave none).
Errno ReadFirstLine(FILE* fs, std::string& line);

// Reads up to len bytes from fd into buf, retrying on EINTR and short reads, the number read in
// done (less than len only at end of file): 0, or the errno value of a failed read.
Errno ReadUpTo(int fd, char* buf, size_t len, size_t& done);

// Reads fd to its end, or until text holds at least max bytes: 0, or the errno value of a failed
// read.
Errno ReadToEnd(int fd, std::string& text, size_t max);

// Opens the log file path for appending, close-on-exec and never through a symbolic link in its
// place; a file it creates gets mode 0640 whatever the umask, so that no one else can alter or
// forge its lines. The stream in fs, which the caller owns: 0, or the errno value of the failure
// (fs null).
Errno OpenLogFile(const char* path, FILE*& fs);

// Writes all len bytes of data to fd, retrying on EINTR and short writes: 0, or the errno value
// (ENOSPC when write() makes no progress).
Errno WriteAll(int fd, const char* data, size_t len);

// Replaces path by a file holding text, with mode 0640. The text goes to a temporary file in the
// same directory that is synced, closed and renamed over path, so a crash or a full disk leaves
// either the old file or the new one, never a torn one; the temporary file is removed on failure.
// A regular file of mode 0640 that already holds exactly text is left alone (no write, no sync).
// 0, or the errno value, with create_failed telling a failure to create the temporary file
// (true) from a failure to write, close or rename it (false).
Errno ReplaceFile(const std::string& path, const std::string& text, bool& create_failed);
// The same, for a caller that words every failure alike.
Errno ReplaceFile(const std::string& path, const std::string& text);

// True when name is one ReplaceFile gives its temporary files: a file name, ".tmp." and six
// letters or digits; base receives the name of the file it was to replace.
bool IsReplaceTempName(const std::string& name, std::string& base);

// The directory part of path: "." for a bare name, "/" for an entry of the root directory.
std::string DirectoryOf(const std::string& path);

// Sets comp to the next component of path from pos on, skipping empty ones and ".", and moves
// pos past it; false when there is none.
bool NextPathComponent(const std::string& path, size_t& pos, std::string& comp);

// Who besides root may own the directories a changer relies on: the configured user, and the
// configured group, the only group that may write them. The accounts are looked up when a
// directory first needs them, as most belong to root and need no group.
class DirOwners {
public:
    // The run's own user and no group: for a changer not read from a configuration file.
    DirOwners();
    DirOwners(const std::string& user, const std::string& group);

    // True when uid is root or the user.
    bool TrustsUser(uid_t uid) const;
    // True when gid is the group.
    bool TrustsGroup(gid_t gid) const;
    // True when the directory dir was found fine already in this run: relied on, or as above
    // when above is set. Several directories share the way from the root; each is looked at once.
    bool Remembers(const std::string& dir, bool above) const;
    // Notes that dir was found fine, as above when above is set.
    void Remember(const std::string& dir, bool above) const;

private:
    std::string user_;
    std::string group_;
    // Directory -> found fine also as relied on.
    mutable std::map<std::string, bool> fine_;
    // -1 for an account that does not exist; valid once the looked-up flag is set.
    mutable uid_t uid_;
    mutable gid_t gid_;
    mutable bool uid_looked_up_;
    mutable bool gid_looked_up_;
};

// The name of user uid, or unknown followed by the number when it has none.
std::string UserName(uid_t uid, const char* unknown = "uid ");
// The name of group gid, or unknown followed by the number when it has none.
std::string GroupName(gid_t gid, const char* unknown = "gid ");

// Why someone other than root and owners could rename, replace or add what the directory path
// (status st) holds: it belongs to someone else, others may write it, or a group other than the
// owners' may. Empty when no one can. A directory above the one relied on (above true) may be
// writable by others when it is sticky, and its group is not judged.
std::string DirectoryTrustProblem(const std::string& path, const struct stat& st,
                                  const DirOwners& owners, bool above);

// The first DirectoryTrustProblem on the way to the directory path (relative to the working
// directory when not absolute): every directory that holds a component of it, those of its
// symbolic links and their targets included, counts as above; path itself as relied on. The way
// ends quietly at a component that does not exist.
std::string PathTrustProblem(const std::string& path, const DirOwners& owners);

#endif
