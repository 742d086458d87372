// SPDX-License-Identifier: GPL-3.0-or-later
// A private backup server for the end-to-end suite: director with its catalog, storage daemon
// with trovadex as the changer of two drives and three magazines (of which only magazine 0 exists
// at the start), file daemon and console, all on 127.0.0.1 and all living in one temporary
// directory. The server is one of the hosts below: Debian's Bacula 9.6 packages, or a build of
// Bacula 13.0.3 (SQLite catalog) or Bareos 25.1.0 (PostgreSQL catalog in a private cluster).
#ifndef TROVADEX_E2E_BACULA_SITE_H
#define TROVADEX_E2E_BACULA_SITE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace e2e {

// Owns one started daemon by its pid and stops it when destroyed. Move-only.
class Daemon {
public:
    Daemon() = default;
    Daemon(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    ~Daemon() { Stop(); }
    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&& other) noexcept;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // True while the process has not ended; an ended process is reaped here.
    bool Alive();
    // SIGTERM, up to 10 s for it to end, then SIGKILL; always reaps. No-op when not started.
    void Stop();
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Orders column headings ignoring case: Bareos writes "volumename" where Bacula writes
// "VolumeName".
struct HeadingLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// One row of a bconsole table: column heading to cell text, both trimmed.
using TableRow = std::map<std::string, std::string, HeadingLess>;

// The rows of the tables in bconsole output ("| a | b |" lines under their heading line). A
// heading is the first such line and every later line equal to it; separator lines are skipped.
std::vector<TableRow> ParseTable(const std::string& output);

// The value after "key:" in a job report or a long listing (the first line that holds it, the
// key matched ignoring case), trimmed; empty when the key does not appear.
std::string ReportField(const std::string& report, const std::string& key);

// A backup server that a site can run.
struct Host {
    std::string name;       // "bacula-9.6", "bacula-13.0.3" or "bareos-25.1.0"
    bool bareos = false;    // Bareos rather than Bacula
    std::string prefix;     // where it is installed; empty when this machine has no build of it
    bool required = false;  // named by the test command: a missing host fails, not skips
    // The storage daemon remembers the slot in each drive and asks the changer again only after
    // a release: a job that wants the volume it remembers opens the drive without a changer
    // call, and polls it while the volume's disk is out (Bareos).
    bool remembers_drive_slots = false;

    // The path of a daemon ("dir", "sd", "fd") of this host.
    std::string Daemon(const std::string& role) const;
    // The path of its console program.
    std::string Console() const;
    // The daemon's program name, as in "bacula-sd".
    std::string DaemonName(const std::string& role) const;
    // The name as a test parameter: "bacula_13_0_3".
    std::string ParamName() const;
};

// Prints the host's name, for the test parameter.
void PrintTo(const Host& host, std::ostream* os);

// Debian's Bacula 9.6 packages, the host of a site unless its options name another.
Host DebianBacula();

// Every host the suite knows, in order: Debian's Bacula 9.6, Bacula 13.0.3, Bareos 25.1.0. The
// test command (scripts/test.sh) names each with its prefix in TROVADEX_E2E_HOSTS, words of
// the form NAME=PREFIX separated by blanks, and a host named there is required. Without the
// variable the builds are unknown and Debian's packages are used when they are installed.
std::vector<Host> SuiteHosts();

struct SiteOptions {
    int sd_debug = 50;  // the storage daemon's -d level
    Host host = DebianBacula();
};

// The daemons, their configuration files and trovadex's files in a TempDir. Start() brings the
// daemons up; the destructor stops every daemon it started, also after a failed assertion.
class BaculaSite {
public:
    // Empty when this machine can run Debian's Bacula daemons, else the reason to skip.
    static std::string MissingPrerequisite();
    // Empty when this machine can run the daemons of host, else what is missing.
    static std::string MissingPrerequisite(const Host& host);

    explicit BaculaSite(const SiteOptions& opt = SiteOptions());
    ~BaculaSite();
    BaculaSite(const BaculaSite&) = delete;
    BaculaSite& operator=(const BaculaSite&) = delete;

    // Writes the configurations and the catalog, starts the daemons and waits until all three
    // answer. On failure returns false with the reason (and the daemon logs) in *why.
    bool Start(std::string* why);

    // Runs bconsole with the commands (one per line; "quit" is added) and returns its output.
    testsupport::RunResult Console(const std::string& commands, int reply_timeout = 30) const;
    // Runs trovadex with this site's configuration file followed by args, as root would.
    testsupport::RunResult Trovadex(const std::vector<std::string>& args) const;

    // Submits "run ..." or "restore ..." (which must end with "yes"); the new JobId, or -1 with
    // the console output in *out.
    int SubmitJob(const std::string& command, std::string* out) const;
    // Waits up to timeout_sec for the job to end; its JobStatus letter, or empty on time-out.
    std::string WaitJob(int jobid, int timeout_sec = 120) const;
    // The catalog's job log of one job (Bacula's messages and its report).
    std::string JobLog(int jobid) const;
    // The rows of "list volumes" (of one pool when pool is not empty), one per volume.
    std::vector<TableRow> ListVolumes(const std::string& pool = std::string()) const;

    // Creates magazine directory n (as "mag<n>") writable by the changer's user.
    void MakeMagazine(int n) const;
    // Hands a file or directory to the user the storage daemon and the changer run as.
    void GiveToDaemonUser(const std::string& path) const;
    // Empty when every daemon is still running, else the names of those that ended.
    std::string EndedDaemons();
    std::string Magazine(int n) const { return tmp_ / ("mag" + std::to_string(n)); }

    const std::string& Root() const { return tmp_.path(); }
    std::string WorkDir() const { return tmp_ / "work"; }
    std::string TrovadexLog() const { return tmp_ / "trovadex.log"; }
    std::string TrovadexConf() const { return tmp_ / "trovadex.conf"; }
    std::string DataDir() const { return tmp_ / "data"; }
    std::string RestoreDir() const { return tmp_ / "restore"; }
    // The logs of the daemons and the changer, for failure messages.
    std::string Diagnostics() const;

    const Host& host() const { return opt_.host; }
    // The pools' Maximum Volume Bytes: kMaxVolumeBytes for Bacula; Bareos writes blocks of
    // 1 MiB and only ever fills a volume to a whole number of them below this size.
    long MaxVolumeBytes() const;
    // The storage daemon's job log line for a successful load of volume from slot into drive.
    std::string LoadedLine(const std::string& volume, const std::string& slot, int drive) const;
    // Its line for an unload of volume, in slot, from drive.
    std::string UnloadLine(const std::string& volume, const std::string& slot, int drive) const;
    // Its line for a load from slot into drive that the changer refused.
    std::string BadLoadLine(const std::string& slot, int drive) const;
    // The director's line for a barcode that is no volume name: "N:NAME" in the changer's list.
    std::string InvalidNameLine(const std::string& list_line) const;
    // What the storage daemon writes into every volume label it makes.
    std::string LabelMark() const;

    static constexpr const char* kStorage = "DiskChanger";
    static constexpr const char* kPool = "E2EPool";
    static constexpr const char* kBackupJob = "E2EBackup";
    // A full backup of one small file whose client holds it for 10 s once it has its drive.
    static constexpr const char* kHoldJob = "E2EBackupHold";
    static constexpr const char* kHoldPool = "E2EHoldPool";    // the pool of kHoldJob
    static constexpr const char* kSparePool = "E2ESparePool";  // the pool of no job
    // A full backup in kPool that may wait 200 s for a volume, past the storage daemon's poll.
    static constexpr const char* kPatientJob = "E2EBackupPatient";
    // A full backup in kPool whose Max Wait Time, kShortMaxWait seconds, lies above the storage
    // daemon's 60 s poll, and whose Max Run Time is kShortMaxRun seconds.
    static constexpr const char* kShortWaitJob = "E2EBackupShortWait";
    static constexpr int kShortMaxWait = 100;
    static constexpr int kShortMaxRun = 150;
    static constexpr const char* kClient = "e2e-fd";
    static constexpr int kDrives = 2;
    // The pool's Maximum Volume Bytes.
    static constexpr long kMaxVolumeBytes = 2000000;

private:
    void WriteConfigs();
    bool CreateCatalog(std::string* why);
    bool CreateSqliteCatalog(std::string* why);
    bool StartPostgres(std::string* why);
    bool CreatePostgresCatalog(std::string* why);
    // Starts program as a daemon named name, as user (root, when empty, stays root).
    bool StartDaemon(const std::string& name, const std::string& program,
                     const std::vector<std::string>& args, std::string* why,
                     const std::string& user = std::string());
    bool WaitUntilReady(std::string* why);

    SiteOptions opt_;
    testsupport::TempDir tmp_;
    bool as_bacula_ = false;  // the director, storage daemon and changer run as bacula:tape
    int dir_port_ = 0, sd_port_ = 0, fd_port_ = 0;
    std::string pg_bin_;  // PostgreSQL's server programs, for Bareos
    std::vector<Daemon> daemons_;
};

// Waits, at most 90 s, until no run and no console follow-up of the changer of work_dir is under
// way (both of its locks free for 0.3 s); false when that did not happen.
bool WaitForChangerIdle(const std::string& work_dir);

// Starts the site of a scenario from a test's SetUp into *site. A host that this machine has no
// build of skips the test, or fails it when the test command named the host; a changer run of
// an earlier suite still under way, or a site that does not start, fails it fatally. *site is
// set once the site has been made, so that a failed start can still show its diagnostics.
void StartScenarioSite(const SiteOptions& opt, std::unique_ptr<BaculaSite>* site);

// A test of one host's site: SetUp starts it (as StartScenarioSite does) with a small file to
// back up in its data directory; a test that failed prints the site's diagnostics.
class HostSiteTest : public ::testing::TestWithParam<Host> {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<BaculaSite> site;
};

}  // namespace e2e

#endif
