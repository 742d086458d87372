// A private Bacula installation for the end-to-end suite: director with an SQLite catalog,
// storage daemon with trovadex as the changer of two drives and three magazines (of which only
// magazine 0 exists at the start), file daemon and console, all on 127.0.0.1 and all living in
// one temporary directory.
#ifndef TROVADEX_E2E_BACULA_SITE_H
#define TROVADEX_E2E_BACULA_SITE_H

#include <sys/types.h>

#include <map>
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

// One row of a bconsole table: column heading to cell text, both trimmed.
using TableRow = std::map<std::string, std::string>;

// The rows of the tables in bconsole output ("| a | b |" lines under their heading line). A
// heading is the first such line and every later line equal to it; separator lines are skipped.
std::vector<TableRow> ParseTable(const std::string& output);

// The value after "key:" in a job report (the first line that holds it), trimmed; empty when
// the key does not appear.
std::string ReportField(const std::string& report, const std::string& key);

struct SiteOptions {
    int sd_debug = 50;  // the storage daemon's -d level
};

// The daemons, their configuration files and trovadex's files in a TempDir. Start() brings the
// daemons up; the destructor stops every daemon it started, also after a failed assertion.
class BaculaSite {
public:
    // Empty when this host can run the daemons, else the reason to skip.
    static std::string MissingPrerequisite();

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

    static constexpr const char* kStorage = "DiskChanger";
    static constexpr const char* kPool = "E2EPool";
    static constexpr const char* kBackupJob = "E2EBackup";
    // A full backup of one small file whose client holds it for 10 s once it has its drive.
    static constexpr const char* kHoldJob = "E2EBackupHold";
    static constexpr const char* kHoldPool = "E2EHoldPool";  // the pool of kHoldJob
    // A full backup in kPool that may wait 200 s for a volume, past the storage daemon's poll.
    static constexpr const char* kPatientJob = "E2EBackupPatient";
    static constexpr const char* kClient = "e2e-fd";
    static constexpr int kDrives = 2;
    // The pool's Maximum Volume Bytes.
    static constexpr long kMaxVolumeBytes = 2000000;

private:
    void WriteConfigs();
    bool CreateCatalog(std::string* why);
    bool StartDaemon(const std::string& name, const std::vector<std::string>& args,
                     std::string* why);
    bool WaitUntilReady(std::string* why);

    SiteOptions opt_;
    testsupport::TempDir tmp_;
    bool as_bacula_ = false;  // the director, storage daemon and changer run as bacula:tape
    int dir_port_ = 0, sd_port_ = 0, fd_port_ = 0;
    std::vector<Daemon> daemons_;
};

}  // namespace e2e

#endif
