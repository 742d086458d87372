// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixtures for the suites: temporary directories, files, and running the real binary.
#ifndef TROVADEX_TESTSUPPORT_H
#define TROVADEX_TESTSUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed on destruction unless the current test
// failed, in which case its path is printed and it is kept.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status 0..255, or -1 when killed by a signal
    int signal = 0;   // the signal that ended the child, 0 when it exited
};

struct RunOptions {
    std::string cwd;               // working directory; empty keeps the current one
    std::vector<std::string> env;  // extra NAME=VALUE entries added to the environment
    std::string input;             // written to the child's standard input
    int timeout_sec = 60;          // the child is killed after this long
};

// Runs program with args (args[0] is not the program: it is added). Captures both streams.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opt = RunOptions());
// Runs the trovadex binary under test.
RunResult RunTrovadex(const std::vector<std::string>& args, const RunOptions& opt = RunOptions());

// The trovadex binary under test running in the background with args, both its standard
// streams appended to a file; killed with SIGKILL and reaped on destruction if still running.
class BackgroundTrovadex {
public:
    BackgroundTrovadex(const std::vector<std::string>& args, const std::string& output);
    ~BackgroundTrovadex();
    BackgroundTrovadex(const BackgroundTrovadex&) = delete;
    BackgroundTrovadex& operator=(const BackgroundTrovadex&) = delete;

    pid_t pid() const { return pid_; }
    // Sends sig and waits, at most timeout_sec, for the end: the exit status, -1 when a signal
    // ended the process, -2 when it still runs.
    int Stop(int sig, int timeout_sec);

private:
    pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);  // lstat succeeds
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
void MakeDir(const std::string& path, int mode = 0755);
std::string ReadLink(const std::string& path);  // empty when not a symlink
int FileMode(const std::string& path);          // permission bits, -1 when missing
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);
bool IsRoot();
// The name of the effective user; "root" when it has none.
std::string CurrentUserName();
// The log lines of a log file with their "Mon dd hh:mm:ss:  [pid]: " prefix removed.
std::vector<std::string> LogMessages(const std::string& logfile);
// Whether some process holds the flock(2) lock of the file at path, read from /proc/locks
// without taking it: 0 when held, 1 when free, -1 when there is no such file.
int LockValue(const std::string& path);
// Moves this process (and so every child it starts) into a mount namespace of its own, once;
// true when that worked (it needs CAP_SYS_ADMIN). Every suite binary tries this before its
// first test, so that the mounts of its tests never reach the host's table.
bool UsingPrivateMounts();
// Skips the case unless it may mount file systems: as root, in the mount namespace of its suite.
#define SKIP_UNLESS_MOUNTING()                                                                  \
    do {                                                                                        \
        if (!testsupport::IsRoot() || !testsupport::UsingPrivateMounts())                       \
            GTEST_SKIP() << "needs root in a mount namespace of its own to mount file systems"; \
    } while (0)
// A mount a case makes, undone on destruction (detached, so that a file left open cannot keep
// it) unless Unmount did it first.
class ScopedMount {
public:
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    bool mounted() const { return mounted_; }
    // The errno value of a failed mount, 0 otherwise.
    int error() const { return error_; }
    // Unmounts without detaching: true once it is unmounted, else errno tells why.
    bool Unmount();

protected:
    ScopedMount(const char* source, const std::string& target, const char* fstype,
                unsigned long flags, const char* options);

private:
    std::string target_;
    bool mounted_ = false;
    int error_ = 0;
};
// A bind mount of a prepared directory source on target.
class BindMount : public ScopedMount {
public:
    BindMount(const std::string& source, const std::string& target);
};
// A tmpfs of its own on dir, standing for a disk, with mount options such as "mode=0755".
class TmpfsMount : public ScopedMount {
public:
    TmpfsMount(const std::string& dir, const std::string& options);
};
// Holds the flock(2) lock of the file at path (made with mode 0600, for the owner of its
// directory, when missing) for its lifetime, as another process of the changer would.
class HeldLock {
public:
    // wait: block until the lock is had; otherwise one try.
    explicit HeldLock(const std::string& path, bool wait = false);
    ~HeldLock() { Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return held_; }
    void Release();

private:
    int fd_;
    bool held_ = false;
};
// True when some line of text contains needle.
bool Contains(const std::string& text, const std::string& needle);
// The digest field that a magazine's state file holds for a magazine with these volume labels,
// for state files written as a previous run would have left them.
std::string DigestField(const std::vector<std::string>& labels);

}  // namespace testsupport

#endif
