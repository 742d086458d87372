// SPDX-License-Identifier: GPL-3.0-or-later
#include "configcheck.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "bconsole.h"
#include "changerconfig.h"
#include "changerstate.h"
#include "failure.h"
#include "loghandler.h"
#include "pending.h"
#include "runlocks.h"
#include "storagedaemon.h"
#include "text.h"
#include "util.h"
#include "uuidlookup.h"

namespace {

// The findings, one line each on standard output; counts the errors.
class CheckReport {
public:
    void Ok(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The last line; the exit status.
    int Finish() const;
    // From now on the findings go to fd, one "tag<TAB>text" line each, for Replay in the
    // process that reads it.
    void SendTo(int fd) { sink_ = fd; }
    // Reports a finding that SendTo wrote in another process; false for a line not in that form.
    bool Replay(const std::string& line);

private:
    void Line(const char* tag, const char* fmt, va_list ap);
    int errors_ = 0;
    int sink_ = -1;
};

void CheckReport::Line(const char* tag, const char* fmt, va_list ap) {
    std::string text;
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    // A name from the configuration or a disk must not break the one-line form.
    for (const char* p = buf; *p; ++p)
        text += (*p == '\n' || *p == '\r') ? '?' : *p;
    if (sink_ < 0) {
        printf("%s: %s\n", tag, text.c_str());
        return;
    }
    std::string line = std::string(tag) + "\t" + text + "\n";
    WriteAll(sink_, line.data(), line.size());
}

bool CheckReport::Replay(const std::string& line) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return false;
    std::string tag = line.substr(0, tab);
    const char* text = line.c_str() + tab + 1;
    if (tag == "ok")
        Ok("%s", text);
    else if (tag == "warning")
        Warning("%s", text);
    else if (tag == "error")
        Error("%s", text);
    else
        return false;
    return true;
}

#define TROVADEX_REPORT_METHOD(name, tag, counted) \
    void CheckReport::name(const char* fmt, ...) { \
        va_list ap;                                \
        va_start(ap, fmt);                         \
        Line(tag, fmt, ap);                        \
        va_end(ap);                                \
        if (counted)                               \
            ++errors_;                             \
    }

TROVADEX_REPORT_METHOD(Ok, "ok", false)
TROVADEX_REPORT_METHOD(Warning, "warning", false)
TROVADEX_REPORT_METHOD(Error, "error", true)

#undef TROVADEX_REPORT_METHOD

int CheckReport::Finish() const {
    if (errors_ == 0) {
        printf("check: the changer can work\n");
        return STATUS_OK;
    }
    printf("check: %d %s: the changer cannot work as configured\n", errors_,
           errors_ == 1 ? "error" : "errors");
    return STATUS_FAILED;
}

// The name of the user the checks run as, for the messages.
std::string CurrentUser() {
    struct passwd* pw = getpwuid(getuid());
    std::string name;
    if (pw != nullptr)
        name = pw->pw_name;
    else
        Format(name, "uid %d", (int)getuid());
    return name;
}

struct CheckIdentity;
std::string GroupNote(const std::string& path, int need, const CheckIdentity& id);

// Why this process, checking as id, cannot make and use entries in dir; empty when it can.
std::string DirectoryProblem(const std::string& dir, const CheckIdentity& id) {
    struct stat st;
    std::string why;
    if (stat(dir.c_str(), &st) != 0) {
        int e = errno;
        Format(why, "%s: %s", dir.c_str(), strerror(e));
    } else if (!S_ISDIR(st.st_mode)) {
        Format(why, "%s is not a directory", dir.c_str());
    } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        int e = errno;
        Format(why, "%s is not writable by %s: %s%s", dir.c_str(), CurrentUser().c_str(),
               strerror(e), GroupNote(dir, W_OK | X_OK, id).c_str());
    }
    return why;
}

// "1 volume", "2 volumes".
std::string Count(size_t n, const char* one, const char* many) {
    std::string text;
    Format(text, "%zu %s", n, n == 1 ? one : many);
    return text;
}

// Reads the configuration; false after reporting why it cannot be used.
bool CheckConfiguration(CheckReport& report, const CommandLine& cmdl, TrovadexConfig& conf) {
    if (!conf.Read(cmdl.config_file)) {
        report.Error("configuration %s: %s", cmdl.config_file.c_str(), conf.failure().message());
        return false;
    }
    ApplyCommandLineOverrides(cmdl, conf);
    report.Ok("configuration %s read: storage resource %s, %s", cmdl.config_file.c_str(),
              conf.storage_name.c_str(),
              Count(conf.magazine.size(), "magazine", "magazines").c_str());
    return true;
}

// Checks that the user and group exist; false when the later checks cannot be made.
bool CheckAccounts(CheckReport& report, const TrovadexConfig& conf) {
    struct passwd* pw = getpwnam(conf.user.c_str());
    long uid = pw ? (long)pw->pw_uid : -1;
    struct group* gr = getgrnam(conf.group.c_str());
    long gid = gr ? (long)gr->gr_gid : -1;
    if (pw == nullptr)
        report.Error("user %s does not exist", conf.user.c_str());
    if (gr == nullptr)
        report.Error("group %s does not exist", conf.group.c_str());
    if (pw == nullptr || gr == nullptr)
        return false;
    report.Ok("user %s (uid %ld) and group %s (gid %ld) exist", conf.user.c_str(), uid,
              conf.group.c_str(), gid);
    return true;
}

// Whose rights a pass of the checks takes: those the storage daemon's runs of the changer have.
struct CheckIdentity {
    std::string who;  // for the messages: "bacula-sd pid 1234"
    std::string why;  // how the rights were chosen, for the line that names them; may be empty
    Credentials creds;
    std::vector<gid_t> lacking;  // groups of the rights' user that creds leave out
};

// "uid bacula, gid tape, groups tape,bacula".
std::string CredentialsText(const Credentials& creds) {
    std::string groups;
    for (gid_t g : creds.groups)
        groups += (groups.empty() ? "" : ",") + GroupName(g, "");
    return "uid " + UserName(creds.uid, "") + ", gid " + GroupName(creds.gid, "") + ", groups " +
           (groups.empty() ? std::string("none") : groups);
}

bool HasGroup(const Credentials& creds, gid_t gid) {
    return creds.gid == gid ||
           std::find(creds.groups.begin(), creds.groups.end(), gid) != creds.groups.end();
}

// The groups the user uid belongs to that creds leave out: those a file open to the user's
// groups would need.
std::vector<gid_t> LackingGroups(uid_t uid, const Credentials& creds) {
    std::vector<gid_t> lacking;
    struct passwd* pw = getpwuid(uid);
    Credentials all;
    if (pw == nullptr || RunCredentials(std::string(pw->pw_name).c_str(), "", all) != 0)
        return lacking;
    for (gid_t g : all.groups) {
        if (!HasGroup(creds, g))
            lacking.push_back(g);
    }
    return lacking;
}

// The rights of a storage daemon's runs: its own, or, for a daemon running as root, those each
// run takes before it starts (the configured user's).
CheckIdentity DaemonIdentity(const StorageDaemon& d, const TrovadexConfig& conf) {
    CheckIdentity id;
    Format(id.who, "%s pid %d", d.program.c_str(), (int)d.pid);
    id.creds = d.creds;
    if (d.creds.uid == 0 && RunCredentials(conf.user.c_str(), conf.group.c_str(), id.creds) == 0)
        Format(id.why, " (as root, so its runs switch to user %s and group %s)", conf.user.c_str(),
               conf.group.c_str());
    id.lacking = LackingGroups(id.creds.uid, id.creds);
    return id;
}

// With no daemon to ask: the configured user and group alone, all that a daemon started with
// -u and -g and no supplementary groups has (as Debian's init script starts bacula-sd).
CheckIdentity ConfiguredIdentity(const TrovadexConfig& conf) {
    CheckIdentity id;
    Format(id.who, "a storage daemon started with -u %s -g %s", conf.user.c_str(),
           conf.group.c_str());
    id.why = ", as no running storage daemon names this configuration";
    struct passwd* pw = getpwnam(conf.user.c_str());
    struct group* gr = getgrnam(conf.group.c_str());
    id.creds.uid = pw ? pw->pw_uid : 0;
    id.creds.gid = gr ? gr->gr_gid : 0;
    id.creds.groups = {id.creds.gid};
    id.lacking = LackingGroups(id.creds.uid, id.creds);
    return id;
}

// The rights to check with: those of each running storage daemon whose configuration names
// this changer's, else of each one that may (whose configuration cannot be read), else the
// configured user's and group's.
std::vector<CheckIdentity> Identities(CheckReport& report, const CommandLine& cmdl,
                                      const TrovadexConfig& conf) {
    std::vector<StorageDaemon> users, unsure;
    std::vector<std::string> unsure_why;
    for (const StorageDaemon& d : FindStorageDaemons()) {
        std::string why;
        DaemonUse use = DaemonUsesChanger(d, cmdl.config_file, why);
        if (use == DaemonUse::kNames)
            users.push_back(d);
        else if (use == DaemonUse::kCannotTell) {
            unsure.push_back(d);
            unsure_why.push_back(why);
        }
    }
    std::vector<CheckIdentity> ids;
    if (users.empty()) {
        for (size_t i = 0; i < unsure.size(); ++i) {
            report.Warning("cannot tell whether %s pid %d uses this configuration: %s",
                           unsure[i].program.c_str(), (int)unsure[i].pid, unsure_why[i].c_str());
        }
        users = unsure;
    }
    ids.reserve(users.size());
    for (const StorageDaemon& d : users)
        ids.push_back(DaemonIdentity(d, conf));
    if (ids.empty())
        ids.push_back(ConfiguredIdentity(conf));
    return ids;
}

// True when this process has the rights creds describe.
bool HasCredentials(const Credentials& creds) {
    int n = getgroups(0, nullptr);
    std::vector<gid_t> mine((size_t)std::max(n, 0));
    if (n < 0 || getgroups(n, mine.data()) != n)
        return false;
    std::vector<gid_t> theirs = creds.groups;
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    return geteuid() == creds.uid && getegid() == creds.gid && mine == theirs;
}

// Why access need (R_OK, W_OK, X_OK) to path, refused to id, would be given through one of the
// groups id lacks, as a clause for the message; empty when that is not the reason. Judged by
// the mode bits of path and of each directory on the way to it.
std::string GroupNote(const std::string& path, int need, const CheckIdentity& id) {
    std::string at = path.empty() || path[0] == '/' ? "" : ".";
    size_t pos = 0;
    std::string comp;
    std::vector<std::string> way;
    while (NextPathComponent(path, pos, comp))
        way.push_back(at += "/" + comp);
    for (size_t i = 0; i < way.size(); ++i) {
        bool last = i + 1 == way.size();
        int want = last ? need : X_OK;
        struct stat st;
        if (stat(way[i].c_str(), &st) != 0)
            return std::string();
        unsigned shift = st.st_uid == id.creds.uid ? 6 : HasGroup(id.creds, st.st_gid) ? 3 : 0;
        if (((st.st_mode >> shift) & want) == (unsigned)want)
            continue;
        bool lacked =
            std::find(id.lacking.begin(), id.lacking.end(), st.st_gid) != id.lacking.end();
        if (shift == 6 || !lacked || ((st.st_mode >> 3) & want) != (unsigned)want)
            return std::string();
        const char* how = !last ? "searchable" : need == R_OK ? "readable" : "writable";
        return "; " + (last ? std::string() : way[i] + " is ") + how + " only through group " +
               GroupName(st.st_gid, "") + ", which " + id.who + " does not have";
    }
    return std::string();
}

// Runs checks with the rights of id, in a child that takes them when this process is root, so
// that the kernel's own access rules (ACLs included) decide; its findings come back through a
// pipe.
using Checks = std::function<void(CheckReport&, const CheckIdentity&)>;
void CheckInChild(CheckReport& report, const CheckIdentity& id, const Checks& checks) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        report.Error("cannot check as %s: %s", id.who.c_str(), strerror(e));
        return;
    }
    UniqueFd from_child(fds[0]), to_parent(fds[1]);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        report.Error("cannot check as %s: %s", id.who.c_str(), strerror(e));
        return;
    }
    if (pid == 0) {
        from_child.reset();
        CheckReport mine;
        mine.SendTo(to_parent.get());
        Errno e = SwitchCredentials(id.creds);
        if (e != 0)
            mine.Error("cannot take the rights of %s: %s", id.who.c_str(), strerror(e));
        else
            checks(mine, id);
        _exit(0);
    }
    to_parent.reset();
    // The child's findings are a few lines; the bound only keeps a runaway child from filling
    // memory.
    std::string text;
    ReadToEnd(from_child.get(), text, 1 << 20);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (size_t pos = 0; pos < text.size();) {
        size_t end = std::min(text.find('\n', pos), text.size());
        report.Replay(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (WIFSIGNALED(status))
        report.Error("the checks as %s were cut short by signal %d", id.who.c_str(),
                     WTERMSIG(status));
}

// Runs checks with the rights of id where this process can take them, after a line naming them.
void CheckAs(CheckReport& report, const CheckIdentity& id, const Checks& checks) {
    report.Ok("checking as %s%s: %s", id.who.c_str(), id.why.c_str(),
              CredentialsText(id.creds).c_str());
    if (geteuid() == 0) {
        CheckInChild(report, id, checks);
        return;
    }
    if (!HasCredentials(id.creds)) {
        report.Warning(
            "only root can take the rights of %s: the checks below use those of %s, "
            "who started the check",
            id.who.c_str(), CurrentUser().c_str());
    }
    checks(report, id);
}

// Every run reads the configuration with the configured user's rights (the storage daemon's
// runs start as that user), even where the check itself could read it as root.
void CheckConfigurationAccess(CheckReport& report, const CommandLine& cmdl,
                              const CheckIdentity& id) {
    const std::string& file = cmdl.config_file;
    if (access(file.c_str(), R_OK) != 0) {
        int e = errno;
        report.Error("configuration %s is not readable by %s: %s%s", file.c_str(),
                     CurrentUser().c_str(), strerror(e), GroupNote(file, R_OK, id).c_str());
    }
}

void CheckWorkDir(CheckReport& report, const TrovadexConfig& conf, const CheckIdentity& id) {
    const std::string& dir = conf.work_dir;
    std::string trust = PathTrustProblem(dir, conf.owners);
    if (!trust.empty()) {
        report.Error("work directory %s not used: %s", dir.c_str(), trust.c_str());
        return;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) {
        std::string why = DirectoryProblem(dir, id);
        if (why.empty()) {
            report.Ok("work directory %s is usable", dir.c_str());
        } else {
            report.Error("work directory %s cannot be used: %s", dir.c_str(), why.c_str());
        }
        return;
    }
    // The run makes only the last component.
    std::string why = DirectoryProblem(DirectoryOf(dir), id);
    if (why.empty()) {
        report.Ok("work directory %s does not exist yet; the first run makes it", dir.c_str());
    } else {
        report.Error("work directory %s does not exist and cannot be made: %s", dir.c_str(),
                     why.c_str());
    }
}

void CheckLogFile(CheckReport& report, const TrovadexConfig& conf, const CheckIdentity& id) {
    const std::string& file = conf.logfile;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        report.Error("log file %s is a directory", file.c_str());
        return;
    }
    std::string trust = PathTrustProblem(DirectoryOf(file), conf.owners);
    if (!trust.empty()) {
        report.Error("log file %s not used: %s", file.c_str(), trust.c_str());
        return;
    }
    if (lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        report.Error("log file %s is a symbolic link, which the runs do not follow", file.c_str());
        return;
    }
    if (stat(file.c_str(), &st) == 0) {
        if (access(file.c_str(), W_OK) != 0) {
            int e = errno;
            report.Error("log file %s is not writable by %s: %s%s", file.c_str(),
                         CurrentUser().c_str(), strerror(e), GroupNote(file, W_OK, id).c_str());
        } else {
            report.Ok("log file %s is writable", file.c_str());
        }
        return;
    }
    int e = errno;
    std::string why =
        e == ENOENT ? DirectoryProblem(DirectoryOf(file), id) : std::string(strerror(e));
    if (why.empty()) {
        report.Ok("log file %s does not exist yet; the first run makes it", file.c_str());
    } else {
        report.Error("log file %s cannot be opened: %s", file.c_str(), why.c_str());
    }
}

// name in single quotes, with unprintable bytes as \xHH.
std::string Quoted(const std::string& name) {
    return "'" + Printable(name) + "'";
}

// The first few items, joined by commas.
std::string FirstFew(const std::vector<std::string>& items) {
    const size_t shown = 5;
    std::string list;
    for (size_t i = 0; i < items.size() && i < shown; ++i)
        list += (i > 0 ? ", " : "") + items[i];
    if (items.size() > shown)
        list += ", ...";
    return list;
}

// The names of the mounted magazine that are refused as volumes, each with its reason: the
// symbolic links (links true) or the others.
std::vector<std::string> Refused(const MagazineState& mag, bool links) {
    std::vector<std::string> refused;
    for (const RefusedName& r : mag.refused) {
        if (r.link == links)
            refused.push_back(Quoted(r.name) + " " + r.why);
    }
    return refused;
}

// The devices of the file systems of the magazines named by UUID, by magazine, found with the
// rights the check started with: root's, unlike the storage daemon's, find the device even
// where the daemon's runs cannot read it, so that its message can name it.
struct MagazineDevices {
    UuidDevices found;
    bool probed = false;  // found by reading the devices, as the runs would have to
};
using DevicesByMagazine = std::map<int, MagazineDevices>;

DevicesByMagazine FindMagazineDevices(const TrovadexConfig& conf) {
    DevicesByMagazine devices;
    FilePtr quiet(fopen("/dev/null", "we"));
    if (quiet)
        vlog.OpenLog(quiet.get(), 0);
    for (int mag = 0; mag < (int)conf.magazine.size(); ++mag) {
        const std::string& m = conf.magazine[mag];
        if (!IsUuidMagazine(m))
            continue;
        MagazineDevices& d = devices[mag];
        FindUuidDevices(m.c_str() + 5, d.found, d.probed);
    }
    vlog.OpenLog(stderr, 3);
    return devices;
}

// Why the runs of id cannot find the file system of a magazine named by UUID, when it is that
// they may not read its device; empty otherwise.
std::string UuidDeviceProblem(const MagazineDevices* d, const std::string& magazine,
                              const CheckIdentity& id) {
    if (d == nullptr || !d->probed || d->found.devnos.empty())
        return std::string();
    const std::string& dev = d->found.name;
    if (access(dev.c_str(), R_OK) == 0)
        return std::string();
    int e = errno;
    std::string why;
    Format(why,
           "the file system with UUID %s is on %s, which %s cannot read: %s%s; without udev's "
           "links in /dev/disk/by-uuid the lookup needs read access to the block devices",
           magazine.c_str() + 5, dev.c_str(), id.who.c_str(), strerror(e),
           GroupNote(dev, R_OK, id).c_str());
    return why;
}

void CheckMagazine(CheckReport& report, const TrovadexConfig& conf, int mag,
                   const MagazineDevices* devices, const CheckIdentity& id) {
    MagazineState state;
    state.SetNumber(mag, conf.magazine[mag]);
    // The old layout is converted by the next run, not by the check.
    MountResult rc = state.Mount(conf.owners, false);
    const char* dev = state.config_string.c_str();
    if (rc != MountResult::kMounted || state.empty()) {
        // A missing directory or file system is a disk taken out; anything else in its place
        // is a mistake.
        struct stat st;
        bool in_place = !IsUuidMagazine(state.config_string) && lstat(dev, &st) == 0;
        std::string device = UuidDeviceProblem(devices, state.config_string, id);
        if (!device.empty()) {
            report.Error("magazine %d (%s) is not used: %s", mag, dev, device.c_str());
        } else if (rc == MountResult::kNotPresent && !in_place) {
            report.Warning("magazine %d (%s) is not mounted: %s", mag, dev,
                           state.not_mounted_reason.c_str());
        } else {
            report.Error("magazine %d (%s) is not used: %s", mag, dev,
                         state.not_mounted_reason.c_str());
        }
        return;
    }
    report.Ok("magazine %d (%s) is mounted on %s, writable, %s", mag, dev, state.mountpoint.c_str(),
              Count(state.num_slots, "volume", "volumes").c_str());
    std::vector<std::string> refused;
    for (const MagazineSlot& ms : state.mslot) {
        if (!IsVolumeName(ms.label))
            refused.push_back(Quoted(ms.label));
    }
    if (!refused.empty()) {
        report.Warning(
            "magazine %d: names Bacula does not take as volume names, so it skips "
            "them (%zu): %s",
            mag, refused.size(), FirstFew(refused).c_str());
    }
    std::vector<std::string> links = Refused(state, true);
    if (!links.empty()) {
        report.Warning("magazine %d: symbolic links that are not volumes (%zu): %s", mag,
                       links.size(), FirstFew(links).c_str());
    }
    std::vector<std::string> files = Refused(state, false);
    if (!files.empty()) {
        report.Warning("magazine %d: files that are not volumes (%zu): %s", mag, files.size(),
                       FirstFew(files).c_str());
    }
    std::string index = state.real_dir + "/index";
    struct stat st;
    if (lstat(index.c_str(), &st) == 0)
        report.Warning("magazine %d is in the old layout (index file); the next run converts it",
                       mag);
}

void CheckMagazines(CheckReport& report, const TrovadexConfig& conf,
                    const DevicesByMagazine& devices, const CheckIdentity& id) {
    // Mounting logs what the report says already.
    FilePtr quiet(fopen("/dev/null", "we"));
    if (quiet)
        vlog.OpenLog(quiet.get(), 0);
    for (int mag = 0; mag < (int)conf.magazine.size(); ++mag) {
        auto found = devices.find(mag);
        CheckMagazine(report, conf, mag, found == devices.end() ? nullptr : &found->second, id);
    }
    vlog.OpenLog(stderr, 3);
}

// True when program can be started as the console: a path, or a name found on PATH.
bool IsExecutable(const std::string& program) {
    struct stat st;
    if (program.find('/') != std::string::npos)
        return stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               access(program.c_str(), X_OK) == 0;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = end > pos ? dirs.substr(pos, end - pos) : std::string(".");
        if (IsExecutable(dir + "/" + program))
            return true;
        pos = end + 1;
    }
    return false;
}

void CheckConsole(CheckReport& report, const TrovadexConfig& conf, const CheckIdentity& id) {
    if (conf.bconsole.empty()) {
        report.Ok("no console configured: the commands Bacula needs are only logged");
        return;
    }
    const std::string& cfg = conf.bconsole_config;
    bool usable = true;
    if (!IsExecutable(conf.bconsole)) {
        report.Error("console %s cannot be run by %s", conf.bconsole.c_str(),
                     CurrentUser().c_str());
        usable = false;
    }
    if (!cfg.empty() && access(cfg.c_str(), R_OK) != 0) {
        int e = errno;
        report.Error(
            "console configuration %s is not readable by %s (%s): the changer would "
            "not use the console%s",
            cfg.c_str(), CurrentUser().c_str(), strerror(e), GroupNote(cfg, R_OK, id).c_str());
        usable = false;
    }
    if (usable)
        report.Ok("console can be run as: %s", BconsoleCommandLine(conf).c_str());
}

// The console commands that runs recorded as owed to Bacula, each with the time since which it
// is owed, and how to clear them.
void CheckOwedCommands(CheckReport& report, const CommandLine& cmdl, const TrovadexConfig& conf) {
    PendingFollowUp p;
    PendingRead read = LoadPending(conf.work_dir, p);
    const std::string path = PendingPath(conf.work_dir);
    if (read == PendingRead::kDamaged || read == PendingRead::kUnreadable) {
        report.Warning("%s cannot be read: the next run deletes it, and what it owes is lost",
                       path.c_str());
        return;
    }
    if (read != PendingRead::kRead || p.empty())
        return;
    auto owed = [&report](time_t since, const std::string& what) {
        char when[32] = "";
        struct tm tm;
        strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", localtime_r(&since, &tm));
        report.Warning("console command owed to Bacula since %s: %s", when, what.c_str());
    };
    const std::string& storage = conf.storage_name;
    if (p.update)
        owed(p.update_since, UpdateSlotsCommand(storage));
    for (const OwedLabel& label : p.labels) {
        owed(label.since, label.volumes.empty()
                              ? LabelBarcodesCommand(storage, label.pool)
                              : "label barcodes into pool " + label.pool + " for " +
                                    Count(label.volumes.size(), "volume", "volumes") + " (" +
                                    FirstFew(label.volumes) + "), at the slots they have then");
    }
    if (!p.out_labels.empty())
        owed(p.out_since, OutOfChangerCommand("NAME") + " for " +
                              Count(p.out_labels.size(), "volume", "volumes") + " (" +
                              FirstFew(p.out_labels) + ")");
    for (const OwedRelease& release : p.releases)
        owed(release.since, ReleaseCommand(storage, release.drive));
    report.Warning(
        "to clear them, run 'trovadex %s refresh' once the console reaches the director (it "
        "sends them), or type them in bconsole and delete %s",
        cmdl.config_file.c_str(), path.c_str());
}

// A lock file of the changer, as the runs of the configured user would open it.
void CheckLock(CheckReport& report, const TrovadexConfig& conf, const char* name) {
    std::string path = conf.work_dir + "/" + name;
    std::string fault = CheckLockFile(conf.work_dir, name, ChangerLockOwner(conf));
    if (!fault.empty()) {
        report.Error("%s", fault.c_str());
        return;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        report.Ok("lock %s does not exist yet; the first run makes it", path.c_str());
        return;
    }
    // The file's own owner: a check run by root would otherwise name root for bacula's file.
    report.Ok("lock %s: owner %s, mode %04o", path.c_str(), UserName(st.st_uid, "").c_str(),
              st.st_mode & 07777);
}

}  // namespace

int RunCheck(const CommandLine& cmdl) {
    CheckReport report;
    TrovadexConfig conf;
    if (!CheckConfiguration(report, cmdl, conf))
        return report.Finish();
    // Without the rights of the storage daemon's runs the other findings would describe
    // someone else.
    if (CheckAccounts(report, conf)) {
        DevicesByMagazine devices = FindMagazineDevices(conf);
        for (const CheckIdentity& id : Identities(report, cmdl, conf)) {
            CheckAs(report, id, [&](CheckReport& as, const CheckIdentity& who) {
                CheckConfigurationAccess(as, cmdl, who);
                CheckWorkDir(as, conf, who);
                CheckLogFile(as, conf, who);
                CheckMagazines(as, conf, devices, who);
                CheckConsole(as, conf, who);
                CheckLock(as, conf, COMMAND_LOCK_FILE);
                CheckLock(as, conf, CONSOLE_LOCK_FILE);
            });
        }
        // What is owed does not depend on whose rights read it.
        CheckOwedCommands(report, cmdl, conf);
    }
    return report.Finish();
}
