// SPDX-License-Identifier: GPL-3.0-or-later
// A changer in a temporary directory of its own, driven through the real binary over several
// runs: magazines, work directory, log file and a configuration without a console.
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

// Expected `list` output: labels[i] is in slot i + 1 ("" for an empty slot); the slots after the
// labels up to total are empty.
inline std::string ListOut(const std::vector<std::string>& labels, int total) {
    std::string out;
    for (int s = 1; s <= total; ++s) {
        const std::string label = s <= (int)labels.size() ? labels[s - 1] : "";
        out += std::to_string(s) + ":" + label + "\n";
    }
    return out;
}

// Expected "S:" lines of `listall` for slots from to total: labels[i] is in slot from + i ("" for
// a slot that is empty or whose volume is in a drive); later slots are empty.
inline std::string SlotLines(const std::vector<std::string>& labels, int total, int from = 1) {
    std::string out;
    for (int s = from; s <= total; ++s) {
        size_t i = (size_t)(s - from);
        const std::string label = i < labels.size() ? labels[i] : "";
        out += "S:" + std::to_string(s) + (label.empty() ? ":E\n" : ":F:" + label + "\n");
    }
    return out;
}

// listmags' standard error for its standard output out: for each magazine line "N:::" one line
// "magazine N is not mounted: " and a reason, in order, and nothing else.
inline void ExpectNotMountedReasons(const std::string& out, const std::string& err) {
    std::istringstream lines(out), reasons(err);
    std::string line, reason;
    while (std::getline(lines, line)) {
        if (line.size() < 4 || line.compare(line.size() - 3, 3, ":::") != 0)
            continue;
        std::string start = "magazine " + line.substr(0, line.size() - 3) + " is not mounted: ";
        ASSERT_TRUE(std::getline(reasons, reason)) << "no reason for " << line << " in " << err;
        EXPECT_EQ(reason.compare(0, start.size(), start), 0) << reason;
        EXPECT_GT(reason.size(), start.size()) << reason;
    }
    EXPECT_FALSE(std::getline(reasons, reason)) << "stray line " << reason;
}

// Replaces {0}, {1}, ... in text by paths[0], paths[1], ...
inline std::string Subst(std::string text, const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string key = "{" + std::to_string(i) + "}";
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p))
            text.replace(p, key.size(), paths[i]);
    }
    return text;
}

class CliChanger {
public:
    TempDir tmp;
    std::string cfg = tmp / "changer.conf";
    std::string work = tmp / "work";
    std::string log = tmp / "trovadex.log";
    std::vector<std::string> magazines;  // the configured magazine strings, in order
    std::string extra_config;            // further configuration lines
    std::vector<std::string> env;        // extra NAME=VALUE environment of every run

    // Creates the directory tmp/name holding empty volume files and configures it as the next
    // magazine; returns its path.
    std::string AddMagazine(const std::string& name, const std::vector<std::string>& volumes = {}) {
        std::string dir = tmp / name;
        MakeDir(dir);
        for (const std::string& v : volumes)
            WriteFile(dir + "/" + v, "");
        magazines.push_back(dir);
        return dir;
    }

    // Writes the configuration from the members, then runs the binary on it with args.
    RunResult Run(const std::vector<std::string>& args) {
        std::string text;
        for (const std::string& m : magazines)
            text += "magazine = " + m + "\n";
        // `bconsole =` alone would keep the default console; the empty string turns it off.
        text += "work dir = " + work + "\nlogfile = " + log +
                "\nuser = root\ngroup = root\nbconsole = \"\"\nlog level = 7\n" + extra_config;
        WriteFile(cfg, text);
        log_offset_ = ReadFile(log).size();
        std::vector<std::string> full = {cfg};
        full.insert(full.end(), args.begin(), args.end());
        testsupport::RunOptions opt;
        opt.env = env;
        return testsupport::RunTrovadex(full, opt);
    }

    // An Autochanger API request as the storage daemon sends it: command slot device drive.
    RunResult Api(const std::string& cmd, const std::string& slot, const std::string& drive) {
        return Run({cmd, slot, work + "/" + drive, drive});
    }

    // The messages the last run logged, without their time and pid prefix.
    std::vector<std::string> LastLog() const {
        std::vector<std::string> lines;
        for (const std::string& raw : RawLastLog()) {
            size_t p = raw.find("]: ");
            lines.push_back(p == std::string::npos ? raw : raw.substr(p + 3));
        }
        return lines;
    }

    // The messages of the last run that begin with prefix, in order.
    std::vector<std::string> LastLogStarting(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const std::string& line : LastLog())
            if (line.compare(0, prefix.size(), prefix) == 0)
                lines.push_back(line);
        return lines;
    }

    bool Logged(const std::string& line) const {
        std::vector<std::string> lines = LastLog();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The last run's log, for failure messages.
    std::string LogText() const {
        std::string text = "log of the run:\n";
        for (const std::string& line : LastLog())
            text += "  " + line + "\n";
        return text;
    }

    // The process id the last run logged with.
    std::string LastPid() const {
        std::vector<std::string> raw = RawLastLog();
        if (raw.empty())
            return "?";
        size_t open = raw[0].find("  [");
        size_t close = raw[0].find("]: ");
        if (open == std::string::npos || close == std::string::npos)
            return "?";
        return raw[0].substr(open + 3, close - open - 3);
    }

    // The warnings of the common ending that the last run logged, without their pid.
    std::vector<std::string> ConsoleWarnings() const {
        std::vector<std::string> found;
        const std::string pid = " pid=" + LastPid();
        for (const char* what : {"'update slots'", "'label barcodes'"}) {
            std::string line = std::string("WARNING! ") + what + " needed in bconsole" + pid;
            if (Logged(line))
                found.push_back(what);
        }
        return found;
    }

    // Everything in the work directory except the magazine state files and dynamic.conf: name
    // mapped to "-> target" for a symbolic link, else to the file's content.
    std::map<std::string, std::string> DriveFiles() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : ListDir(work)) {
            if (name.compare(0, 10, "bay_state-") == 0 || name.compare(0, 11, "bay_labels-") == 0 ||
                name == "dynamic.conf")
                continue;
            std::string path = work + "/" + name;
            std::string target = ReadLink(path);
            files[name] = target.empty() ? ReadFile(path) : "-> " + target;
        }
        return files;
    }

    // Content of a file in the work directory; "<absent>" when there is none.
    std::string State(const std::string& name) const {
        std::string path = work + "/" + name;
        return FileExists(path) ? ReadFile(path) : "<absent>";
    }

private:
    size_t log_offset_ = 0;

    std::vector<std::string> RawLastLog() const {
        std::vector<std::string> lines;
        std::string text = ReadFile(log);
        std::istringstream in(log_offset_ <= text.size() ? text.substr(log_offset_) : text);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
};

// The ids of user nobody and group nogroup; false when the host has no such user or group.
inline bool NobodyIds(uid_t& uid, gid_t& gid) {
    struct passwd* pw = getpwnam("nobody");
    struct group* gr = getgrnam("nogroup");
    if (!pw || !gr)
        return false;
    uid = pw->pw_uid;
    gid = gr->gr_gid;
    return true;
}

// Skips the current test unless the runs can switch to user nobody, whose ids it sets.
#define SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid)                              \
    do {                                                                     \
        if (!testsupport::IsRoot())                                          \
            GTEST_SKIP() << "needs root to run the changer as another user"; \
        if (!NobodyIds(uid, gid))                                            \
            GTEST_SKIP() << "no user nobody or group nogroup";               \
    } while (0)

// Gives path and everything below it to uid:gid (symbolic links themselves, not their targets).
inline void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    for (const std::string& name : ListDir(path))
        ChownTree(path + "/" + name, uid, gid);
}

// Runs that switch to another user need the host-wide semaphores to belong to that user: they
// are removed on entry, so that the first such run creates them, and again on exit.
class SemaphoresForOtherUser {
public:
    SemaphoresForOtherUser() { testsupport::ResetMutexes(); }
    ~SemaphoresForOtherUser() { testsupport::ResetMutexes(); }
    SemaphoresForOtherUser(const SemaphoresForOtherUser&) = delete;
    SemaphoresForOtherUser& operator=(const SemaphoresForOtherUser&) = delete;
};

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
