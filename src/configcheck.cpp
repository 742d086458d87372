// SPDX-License-Identifier: GPL-3.0-or-later
#include "configcheck.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bconsole.h"
#include "changerconfig.h"
#include "changerstate.h"
#include "cmdline.h"
#include "loghandler.h"
#include "pending.h"
#include "signals.h"
#include "text.h"
#include "util.h"

namespace {

// The findings, one line each on standard output; counts the errors.
class CheckReport {
public:
    void Ok(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The last line; the exit status.
    int Finish() const;

private:
    void Line(const char* tag, const char* fmt, va_list ap);
    int errors_ = 0;
};

void CheckReport::Line(const char* tag, const char* fmt, va_list ap) {
    std::string text;
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    // A name from the configuration or a disk must not break the one-line form.
    for (const char* p = buf; *p; ++p)
        text += (*p == '\n' || *p == '\r') ? '?' : *p;
    printf("%s: %s\n", tag, text.c_str());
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
        return 0;
    }
    printf("check: %d %s: the changer cannot work as configured\n", errors_,
           errors_ == 1 ? "error" : "errors");
    return 1;
}

// The name of the user the checks run as, for the messages.
std::string CurrentUser() {
    struct passwd* pw = getpwuid(getuid());
    std::string name;
    if (pw != nullptr)
        name = pw->pw_name;
    else
        tFormat(name, "uid %d", (int)getuid());
    return name;
}

// Why this process cannot make and use entries in dir; empty when it can.
std::string DirectoryProblem(const std::string& dir) {
    struct stat st;
    std::string why;
    if (stat(dir.c_str(), &st) != 0) {
        int e = errno;
        tFormat(why, "%s: %s", dir.c_str(), strerror(e));
    } else if (!S_ISDIR(st.st_mode)) {
        tFormat(why, "%s is not a directory", dir.c_str());
    } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        int e = errno;
        tFormat(why, "%s is not writable by %s: %s", dir.c_str(), CurrentUser().c_str(),
                strerror(e));
    }
    return why;
}

// "1 volume", "2 volumes".
std::string Count(size_t n, const char* one, const char* many) {
    std::string text;
    tFormat(text, "%zu %s", n, n == 1 ? one : many);
    return text;
}

// Reads the configuration; false after reporting why it cannot be used.
bool CheckConfiguration(CheckReport& report, const CommandLine& cmdl, TrovadexConfig& conf) {
    if (!conf.Read(cmdl.config_file)) {
        report.Error("configuration %s: %s", cmdl.config_file.c_str(), conf.verr.GetErrorMsg());
        return false;
    }
    ApplyCommandLineOverrides(cmdl, conf);
    report.Ok("configuration %s read: storage resource %s, %s", cmdl.config_file.c_str(),
              conf.storage_name.c_str(),
              Count(conf.magazine.size(), "magazine", "magazines").c_str());
    return true;
}

// Checks that the user and group exist and takes their rights as a run started by root would;
// false when the later checks cannot be made with them.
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
    if (getuid() != 0) {
        std::string me = CurrentUser();
        if (me != conf.user) {
            report.Warning(
                "user %s (uid %ld) and group %s (gid %ld) exist; the checks below use "
                "the rights of %s, who started the check",
                conf.user.c_str(), uid, conf.group.c_str(), gid, me.c_str());
            return true;
        }
    } else {
        int rc = drop_privs(conf.user.c_str(), conf.group.c_str());
        if (rc != 0) {
            report.Error("cannot switch to user %s and group %s: %s", conf.user.c_str(),
                         conf.group.c_str(), strerror(rc));
            return false;
        }
    }
    report.Ok("user %s (uid %ld) and group %s (gid %ld) exist; the checks below use their rights",
              conf.user.c_str(), uid, conf.group.c_str(), gid);
    return true;
}

// Every run reads the configuration with the configured user's rights (the storage daemon's
// runs start as that user), even where the check itself could read it as root.
void CheckConfigurationAccess(CheckReport& report, const CommandLine& cmdl) {
    if (access(cmdl.config_file.c_str(), R_OK) != 0) {
        int e = errno;
        report.Error("configuration %s is not readable by %s: %s", cmdl.config_file.c_str(),
                     CurrentUser().c_str(), strerror(e));
    }
}

void CheckWorkDir(CheckReport& report, const TrovadexConfig& conf) {
    const std::string& dir = conf.work_dir;
    std::string trust = PathTrustProblem(dir, conf.owners);
    if (!trust.empty()) {
        report.Error("work directory %s not used: %s", dir.c_str(), trust.c_str());
        return;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) {
        std::string why = DirectoryProblem(dir);
        if (why.empty()) {
            report.Ok("work directory %s is usable", dir.c_str());
        } else {
            report.Error("work directory %s cannot be used: %s", dir.c_str(), why.c_str());
        }
        return;
    }
    // The run makes only the last component.
    std::string why = DirectoryProblem(DirectoryOf(dir));
    if (why.empty()) {
        report.Ok("work directory %s does not exist yet; the first run makes it", dir.c_str());
    } else {
        report.Error("work directory %s does not exist and cannot be made: %s", dir.c_str(),
                     why.c_str());
    }
}

void CheckLogFile(CheckReport& report, const TrovadexConfig& conf) {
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
            report.Error("log file %s is not writable by %s: %s", file.c_str(),
                         CurrentUser().c_str(), strerror(e));
        } else {
            report.Ok("log file %s is writable", file.c_str());
        }
        return;
    }
    int e = errno;
    std::string why = e == ENOENT ? DirectoryProblem(DirectoryOf(file)) : std::string(strerror(e));
    if (why.empty()) {
        report.Ok("log file %s does not exist yet; the first run makes it", file.c_str());
    } else {
        report.Error("log file %s cannot be opened: %s", file.c_str(), why.c_str());
    }
}

// name in single quotes, with unprintable bytes as \xHH.
std::string Quoted(const std::string& name) {
    return "'" + tPrintable(name) + "'";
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

void CheckMagazine(CheckReport& report, const TrovadexConfig& conf, int bay) {
    MagazineState mag;
    mag.SetBay(bay, conf.magazine[bay]);
    // The old layout is converted by the next run, not by the check.
    MountResult rc = mag.Mount(conf.owners, false);
    const char* dev = mag.config_string.c_str();
    if (rc != MountResult::kMounted || mag.empty()) {
        // A missing directory or file system is a disk taken out; anything else in its place
        // is a mistake.
        struct stat st;
        bool in_place = strncasecmp(dev, "uuid:", 5) != 0 && lstat(dev, &st) == 0;
        if (rc == MountResult::kNotPresent && !in_place) {
            report.Warning("magazine %d (%s) is not mounted: %s", bay, dev,
                           mag.not_mounted_reason.c_str());
        } else {
            report.Error("magazine %d (%s) is not used: %s", bay, dev,
                         mag.not_mounted_reason.c_str());
        }
        return;
    }
    report.Ok("magazine %d (%s) is mounted on %s, writable, %s", bay, dev, mag.mountpoint.c_str(),
              Count(mag.num_slots, "volume", "volumes").c_str());
    std::vector<std::string> refused;
    for (const MagazineSlot& ms : mag.mslot) {
        if (!tIsVolumeName(ms.label))
            refused.push_back(Quoted(ms.label));
    }
    if (!refused.empty()) {
        report.Warning(
            "magazine %d: names Bacula does not take as volume names, so it skips "
            "them (%zu): %s",
            bay, refused.size(), FirstFew(refused).c_str());
    }
    std::vector<std::string> links = Refused(mag, true);
    if (!links.empty()) {
        report.Warning("magazine %d: symbolic links that are not volumes (%zu): %s", bay,
                       links.size(), FirstFew(links).c_str());
    }
    std::vector<std::string> files = Refused(mag, false);
    if (!files.empty()) {
        report.Warning("magazine %d: files that are not volumes (%zu): %s", bay, files.size(),
                       FirstFew(files).c_str());
    }
    std::string index = mag.real_dir + "/index";
    struct stat st;
    if (lstat(index.c_str(), &st) == 0)
        report.Warning("magazine %d is in the old layout (index file); the next run converts it",
                       bay);
}

void CheckMagazines(CheckReport& report, const TrovadexConfig& conf) {
    // Mounting logs what the report says already.
    FilePtr quiet(fopen("/dev/null", "we"));
    if (quiet)
        vlog.OpenLog(quiet.get(), 0);
    for (int bay = 0; bay < (int)conf.magazine.size(); ++bay)
        CheckMagazine(report, conf, bay);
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

void CheckConsole(CheckReport& report, const TrovadexConfig& conf) {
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
            "not use the console",
            cfg.c_str(), CurrentUser().c_str(), strerror(e));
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
    const std::string path = conf.work_dir + "/console_pending";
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
    report.Ok("lock %s: owner %s, mode %04o", path.c_str(), CurrentUser().c_str(),
              st.st_mode & 07777);
}

}  // namespace

int RunCheck(const CommandLine& cmdl) {
    CheckReport report;
    TrovadexConfig conf;
    if (!CheckConfiguration(report, cmdl, conf))
        return report.Finish();
    // Without the configured user's rights the other findings would describe someone else.
    if (CheckAccounts(report, conf)) {
        CheckConfigurationAccess(report, cmdl);
        CheckWorkDir(report, conf);
        CheckLogFile(report, conf);
        CheckMagazines(report, conf);
        CheckConsole(report, conf);
        CheckOwedCommands(report, cmdl, conf);
        CheckLock(report, conf, COMMAND_LOCK_FILE);
        CheckLock(report, conf, CONSOLE_LOCK_FILE);
    }
    return report.Finish();
}
