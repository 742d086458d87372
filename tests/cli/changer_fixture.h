// SPDX-License-Identifier: GPL-3.0-or-later
// A changer in a temporary directory of its own, driven through the real binary over several
// runs: magazines, work directory, log file, and a console that is either none or a stand-in
// recording each call.
#ifndef TROVADEX_CHANGER_FIXTURE_H
#define TROVADEX_CHANGER_FIXTURE_H

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace changertest {

using testsupport::DigestField;
using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::MakeDir;
using testsupport::ReadFile;
using testsupport::ReadLink;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::HeldLock;
using testsupport::LockValue;

// Expected `list` output: labels[i] is in slot i + 1 ("" for an empty slot); the slots after the
// labels up to total are empty.
std::string ListOut(const std::vector<std::string>& labels, int total);

// Expected "S:" lines of `listall` for slots from to total: labels[i] is in slot from + i ("" for
// a slot that is empty or whose volume is in a drive); later slots are empty.
std::string SlotLines(const std::vector<std::string>& labels, int total, int from = 1);

// listmags' standard error for its standard output out: for each magazine line "N:::" one line
// "magazine N is not mounted: " and a reason, in order, and nothing else.
void ExpectNotMountedReasons(const std::string& out, const std::string& err);

// Replaces {0}, {1}, ... in text by paths[0], paths[1], ...
std::string Subst(std::string text, const std::vector<std::string>& paths);

// Polls cond every 10 ms for up to seconds (10 by default); whether it came true. A watch
// answers within a second or two, but a loaded machine or a sanitizer build may take longer:
// its tests wait WATCH_WAIT_SEC.
const int WATCH_WAIT_SEC = 20;
template <typename Cond>
bool Eventually(Cond cond, int seconds = 10) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (cond())
            return true;
        usleep(10 * 1000);
    }
    return cond();
}

// A process that is gone or a zombie has closed its descriptors, and so lost its locks.
bool Gone(pid_t pid);

class CliChanger {
public:
    CliChanger() = default;
    // Lets the console stand-ins finish, and waits until they are gone, before their directory
    // goes.
    ~CliChanger();
    CliChanger(const CliChanger&) = delete;
    CliChanger& operator=(const CliChanger&) = delete;

    TempDir tmp;
    std::string cfg = tmp / "changer.conf";
    std::string work = tmp / "work";
    std::string log = tmp / "trovadex.log";
    std::string calls = tmp / "calls";   // what the console stand-in records
    std::vector<std::string> magazines;  // the configured magazine strings, in order
    std::string console;                 // the configured console program; empty for none
    // The user running the tests: the owner of the directories they make, which the changer
    // trusts.
    std::string user = testsupport::CurrentUserName();
    std::string group = "root";
    std::string extra_config;      // further configuration lines
    std::vector<std::string> env;  // extra NAME=VALUE environment of every Run

    // Creates the directory tmp/name holding empty volume files and configures it as the next
    // magazine; returns its path.
    std::string AddMagazine(const std::string& name, const std::vector<std::string>& volumes = {});

    // Writes the configuration from the members to cfg.
    void WriteConfig() const;
    // Writes the configuration from the members to tmp/name, with logfile as its log; returns
    // its path.
    std::string WriteConfig(const std::string& name, const std::string& logfile) const;

    // Writes the configuration to cfg, then runs the binary on it with args. With a console
    // configured it then waits, unless the console lock was already held, for the console
    // commands that a storage daemon command hands to a background process.
    RunResult Run(const std::vector<std::string>& args);

    // An Autochanger API request as the storage daemon sends it: command slot device drive.
    RunResult Api(const std::string& cmd, const std::string& slot, const std::string& drive);

    // Writes the console stand-in and configures it. Call N records into calls/: pid.N,
    // argv.N (its arguments one per line, $0 first), fd.N (its open descriptors) and stdin.N
    // (all of its input); then it runs body, in which $D is the calls directory and $n the
    // call number.
    void StandIn(const std::string& body);
    // Waits, at most 60 s, until a follow-up has released both mutexes (the console mutex
    // first, then the command mutex).
    void WaitForFollowUp() const;
    // The changer's lock files.
    std::string CommandLock() const { return work + "/command.lock"; }
    std::string ConsoleLock() const { return work + "/console.lock"; }
    // The number of calls of the stand-in so far.
    int Calls() const;
    // What call n recorded as what ("argv", "pid", "fd", "stdin" or one of body's own files).
    std::string Call(int n, const std::string& what) const;
    // Creates calls/go, for which stand-ins may wait.
    void Go() const;

    // Every message of the log, without their time and pid prefix.
    std::vector<std::string> Log() const;
    // Removes the log, so that the next run starts it afresh.
    void ClearLog() const;

    // The messages the last Run logged, without their time and pid prefix.
    std::vector<std::string> LastLog() const;
    // The messages of the last Run that begin with prefix, in order.
    std::vector<std::string> LastLogStarting(const std::string& prefix) const;
    // Whether the last Run logged line.
    bool Logged(const std::string& line) const;
    // The last Run's log, for failure messages.
    std::string LogText() const;
    // The process id the last Run logged with.
    std::string LastPid() const;
    // The warnings of the common ending that the last Run logged, without their pid.
    std::vector<std::string> ConsoleWarnings() const;

    // Everything in the work directory except the magazine state files, dynamic.conf and the
    // lock files: name
    // mapped to "-> target" for a symbolic link, else to the file's content.
    std::map<std::string, std::string> DriveFiles() const;
    // Content of a file in the work directory; "<absent>" when there is none.
    std::string State(const std::string& name) const;

private:
    std::string ConfigText(const std::string& logfile) const;
    std::vector<std::string> RawLastLog() const;

    size_t log_offset_ = 0;
};

// A watch of a changer (`trovadex CONF watch`), started as a child of the test with its standard
// streams in a file; killed and reaped on destruction whatever the test did.
class WatchRun {
public:
    // Writes c's configuration and starts the watch on it; c must outlive the watch.
    explicit WatchRun(CliChanger& c);

    pid_t pid() const { return process_.pid(); }
    // What the watch wrote on its standard streams.
    std::string Output() const { return ReadFile(out_); }
    // Waits, at most WATCH_WAIT_SEC, until the watch has nothing to do: its last log line says it
    // waits and the command lock is free. Call it before the first change, or once what the
    // watch was to do has been seen done.
    bool Idle() const;
    // Sends sig and waits, at most WATCH_WAIT_SEC, for the watch to end: its exit status, -1
    // when a signal ended it, -2 when it still runs.
    int Stop(int sig) { return process_.Stop(sig, WATCH_WAIT_SEC); }

private:
    const CliChanger& c_;
    std::string out_;
    testsupport::BackgroundTrovadex process_;
};

// Waits, at most WATCH_WAIT_SEC, for console call n with the complete input expected; the input it
// got, or "<no call N>".
std::string CallInput(const CliChanger& c, int n, const std::string& expected);

// The ids of user nobody and group nogroup; false when the host has no such user or group.
bool NobodyIds(uid_t& uid, gid_t& gid);

// Skips the current test unless the runs can switch to user nobody, whose ids it sets.
#define SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid)                              \
    do {                                                                     \
        if (!testsupport::IsRoot())                                          \
            GTEST_SKIP() << "needs root to run the changer as another user"; \
        if (!changertest::NobodyIds(uid, gid))                               \
            GTEST_SKIP() << "no user nobody or group nogroup";               \
    } while (0)

// Gives path and everything below it to uid:gid (symbolic links themselves, not their targets).
void ChownTree(const std::string& path, uid_t uid, gid_t gid);

// Sets the umask for the runs a test starts, and restores it.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

}  // namespace changertest

#endif
