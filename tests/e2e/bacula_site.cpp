// SPDX-License-Identifier: GPL-3.0-or-later
#include "bacula_site.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

using testsupport::Contains;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::WriteFile;

namespace e2e {

namespace {

// Runs a private Bacula or Bareos installation for end-to-end tests, with trovadex as its changer
// command. A Host says which installation and where. BaculaSite::Start() then picks ports, makes
// directories, writes the configuration files, creates the catalog, launches the daemons and waits
// until they answer, in that order, as each step uses what the earlier ones made. Daemon objects
// hold the child processes in start order and are stopped in reverse. Tests then drive the site
// through console commands, whose text output is parsed into table rows and fields.
const char kSqliteBin[] = "/usr/bin/sqlite3";
// Debian's Bacula packages.
const char kDebianSchema[] =
    "/usr/share/dbconfig-common/data/bacula-director-sqlite3/install/sqlite3";
const char kDebianQueryFile[] = "/etc/bacula/scripts/query.sql";
// A Bacula build's schema is the here-document of this shell script.
const char kBaculaSchemaScript[] = "/scripts/make_sqlite3_tables";
// Like the schema script, this path is appended to the host's prefix, while the Debian paths above
// are absolute.
const char kBaculaQueryFile[] = "/scripts/query.sql";
// Plain SQL that psql reads directly, so unlike Bacula's script it needs no extraction; also
// relative to the host's prefix.
const char kBareosSchema[] = "/lib/bareos/scripts/ddl/creates/postgresql.sql";
const char kBareosQueryFile[] = "/lib/bareos/scripts/query.sql";
// The private PostgreSQL cluster of a Bareos site listens only on a socket in its directory,
// under the usual port number.
const int kPgPort = 5432;

// The configuration files; Fill() replaces the @NAME@ fields.
const char kDirConf[] = R"(Director {
  Name = e2e-dir
  DIRport = @DIR_PORT@
  DirAddress = 127.0.0.1
  QueryFile = "@QUERY_FILE@"
  WorkingDirectory = "@ROOT@/dir"
  PidDirectory = "@ROOT@/dir"
  Maximum Concurrent Jobs = 5
  Password = "e2e-dir-pw"
  Messages = Daemon
}
Catalog {
  Name = E2ECatalog
@CATALOG@}
Storage {
  Name = @STORAGE@
  Address = 127.0.0.1
  SDPort = @SD_PORT@
  Password = "e2e-sd-pw"
  Device = @STORAGE@
  Media Type = TrovadexFile
  Autochanger = yes
  Maximum Concurrent Jobs = 5
}
Client {
  Name = @CLIENT@
  Address = 127.0.0.1
  FDPort = @FD_PORT@
  Catalog = E2ECatalog
  Password = "e2e-fd-pw"
  AutoPrune = no
  Maximum Concurrent Jobs = 5
}
FileSet {
  Name = E2ESet
  Include {
    Options { signature = MD5 }
    File = @ROOT@/data
  }
}
# Small volumes, so that one backup fills several and the storage daemon changes them.
Pool {
  Name = @POOL@
  Pool Type = Backup
  Maximum Volume Bytes = @MAX_VOLUME_BYTES@
}
# Jobs of their own pool never want a volume that another pool's job left in a drive.
Pool {
  Name = @HOLD_POOL@
  Pool Type = Backup
  Maximum Volume Bytes = @MAX_VOLUME_BYTES@
}
# No job's pool: volumes an administrator labels for later.
Pool {
  Name = @SPARE_POOL@
  Pool Type = Backup
  Maximum Volume Bytes = @MAX_VOLUME_BYTES@
}
# Bounds on every job, so that one waiting for a volume nobody can mount fails, not hangs.
JobDefs {
  Name = E2EDefs
  Client = @CLIENT@
  FileSet = E2ESet
  Storage = @STORAGE@
  Pool = @POOL@
  Messages = Standard
  Max Wait Time = 60
  Max Run Time = 300
  Maximum Concurrent Jobs = 5
}
Job {
  Name = @BACKUP_JOB@
  JobDefs = E2EDefs
  Type = Backup
  Level = Full
}
FileSet {
  Name = E2ESmallSet
  Include {
    Options { signature = MD5 }
    File = @ROOT@/data/notes.txt
@HOLD_FILE@  }
}
# A small backup that holds its drive for about 10 s, so that a job started meanwhile has to
# take the other drive.
Job {
  Name = @HOLD_JOB@
  JobDefs = E2EDefs
  FileSet = E2ESmallSet
  Pool = @HOLD_POOL@
  Type = Backup
  Level = Full
@HOLD@}
# A backup that waits for a volume longer than the storage daemon's poll.
Job {
  Name = @PATIENT_JOB@
  JobDefs = E2EDefs
  Type = Backup
  Level = Full
  Max Wait Time = 200
}
# A backup that may wait a little longer than the storage daemon's poll, and run little longer
# than that: which of the two ends a wait for a volume that never comes.
Job {
  Name = @SHORT_WAIT_JOB@
  JobDefs = E2EDefs
  Type = Backup
  Level = Full
  Max Wait Time = @SHORT_MAX_WAIT@
  Max Run Time = @SHORT_MAX_RUN@
}
Job {
  Name = E2ERestore
  JobDefs = E2EDefs
  Type = Restore
  Where = @ROOT@/restore
}
Messages {
  Name = Standard
  console = all, !skipped, !saved
  append = "@ROOT@/dir/jobs.log" = all, !skipped
  catalog = all
}
Messages {
  Name = Daemon
  console = all, !skipped, !saved
  append = "@ROOT@/dir/daemon.log" = all, !skipped
}
)";

// Changer Device names no device node here: it is trovadex's configuration file, which %c hands
// over as the first argument, the same place Trovadex() puts it. The command is split at blanks,
// so none of its parts may hold one. The drive names listed must match those that kDeviceConf
// produces for each index.
const char kSdConf[] = R"(Storage {
  Name = e2e-sd
  SDPort = @SD_PORT@
  SDAddress = 127.0.0.1
  WorkingDirectory = "@ROOT@/sd"
  Pid Directory = "@ROOT@/sd"
  Maximum Concurrent Jobs = 5
}
Director {
  Name = e2e-dir
  Password = "e2e-sd-pw"
}
Autochanger {
  Name = @STORAGE@
  Device = @STORAGE@-Drive-0, @STORAGE@-Drive-1
  Changer Command = "@TROVADEX@ %c %o %S %a %d"
  Changer Device = @TROVADEX_CONF@
}
@DEVICES@Messages {
  Name = Standard
  director = e2e-dir = all
}
)";

// One drive of the autochanger; @N@ is its index. One job per drive, so that two jobs at once
// use both drives.
const char kDeviceConf[] = R"(Device {
  Name = @STORAGE@-Drive-@N@
  Drive Index = @N@
  Autochanger = yes
  Device Type = File
  Media Type = TrovadexFile
  Archive Device = @WORK@/@N@
  # A drive whose volume is on a disk that is out cannot be opened: a removable device then asks
  # for a mount and polls, where a fixed one would mark the volume in Error.
  RemovableMedia = yes
  # The shortest the storage daemon allows (the default is 5 min).
  Volume Poll Interval = 60
  RandomAccess = yes
  LabelMedia = yes
  AutomaticMount = yes
  AlwaysOpen = no
  Maximum Concurrent Jobs = 1
  # Above the console's 30 s time-out, well below the default 300 s.
  Maximum Changer Wait = 90
}
)";

// The Name and the port must agree with the director's Client resource, and the password with both
// ends of that connection. FDAddress keeps the daemon on loopback, where Listening() looks for it.
const char kFdConf[] = R"(FileDaemon {
  Name = @CLIENT@
  FDport = @FD_PORT@
  FDAddress = 127.0.0.1
  WorkingDirectory = "@ROOT@/fd"
  Pid Directory = "@ROOT@/fd"
  Maximum Concurrent Jobs = 5
}
Director {
  Name = e2e-dir
  Password = "e2e-fd-pw"
}
Messages {
  Name = Standard
  director = e2e-dir = all, !skipped, !restored
}
)";

// Used by the test's own console calls and, through the bconsole config keyword, by trovadex when
// it talks to the director.
const char kConsoleConf[] = R"(Director {
  Name = e2e-dir
  DIRport = @DIR_PORT@
  address = 127.0.0.1
  Password = "e2e-dir-pw"
}
)";

// Three magazines are configured although Start() creates just the first directory; the other two
// exist once a test calls MakeMagazine(), which is how a disk that is out can be played.
const char kTrovadexConf[] = R"(storage resource = @STORAGE@
magazine = @MAG0@
magazine = @MAG1@
magazine = @MAG2@
work dir = @WORK@
logfile = @LOG@
log level = 7
bconsole = @CONSOLE@
bconsole config = @ROOT@/bconsole.conf
default pool = @POOL@
user = @USER@
group = @GROUP@
)";

// Bacula reserves the drive when the job starts, so its client waits before it sends data;
// Bareos reserves it only once data arrives, so its data comes slowly.
const char kBaculaHold[] = R"(  Client Run Before Job = "/bin/sleep 10"
)";
// Fills @HOLD@ in the hold job on a Bareos host; it takes effect together with the extra file
// below, since a tiny note alone would be sent too quickly.
const char kBareosHold[] = R"(  Maximum Bandwidth = 20 kb/s
)";
// Adds hold.bin to the small file set. It carries @ROOT@ itself, so it has to be put in place
// before that field is replaced.
const char kBareosHoldFile[] = R"(    File = @ROOT@/hold.bin
)";
// At 20 kb/s, 200000 bytes take about 200000 / 20000 = 10 s, the same hold as Bacula's sleep.
// Change the size and the bandwidth together.
const size_t kBareosHoldBytes = 200000;

// Bacula keeps an SQLite catalog as dbname plus .db in the director's working directory, so this
// name must match the dir/bacula.db that CreateSqliteCatalog() makes.
const char kSqliteCatalog[] = R"(  dbname = "bacula"; dbuser = ""; dbpassword = ""
)";
// An address that starts with a slash is taken by the PostgreSQL client library as the directory
// of a Unix socket, so this must be the directory StartPostgres() passes with -k.
const char kPostgresCatalog[] = R"(  dbname = "bareos"; dbuser = "bareos"; dbpassword = ""
  dbaddress = "@ROOT@/pg"
  dbport = @PG_PORT@
)";

// Returns text with every occurrence of each key of vars replaced by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& vars) {
    // Keys are visited in sorted order. A value may bring in further fields, but those are
    // replaced in the same call only if their key sorts later: @CATALOG@ brings in @ROOT@, which
    // is still to come.
    for (const auto& v : vars) {
        size_t pos;
        // Each search starts again from the beginning of the text, so a value must not contain its
        // own key, or the loop would not end.
        while ((pos = text.find(v.first)) != std::string::npos)
            text.replace(pos, v.first.size(), v.second);
    }
    // Fields without an entry in vars stay as they are, which lets a template be filled in stages.
    return text;
}

// Returns text without the lines that contain word.
std::string DropLines(const std::string& text, const std::string& word) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    // Every kept line gets a newline, so the result ends in one even where the text did not.
    while (std::getline(in, line))
        if (line.find(word) == std::string::npos)
            out += line + "\n";
    return out;
}

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
public:
    // The default of -1 means no descriptor. A failed open() can be passed in directly, and the
    // destructor then closes nothing.
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had since been given the number.
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void SleepMs(long ms) {
    // Splits the time into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep() stores the time left in ts, so the next
    // round sleeps just the remainder and not the full time again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text that is empty or all blanks has no first character to keep; without this return,
    // substr() would be given npos and throw.
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A newline at the end of the text does not yield an extra empty line, and a last line without
    // one is still returned.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The last n lines of a file, headed by its name; nothing when the file is missing.
std::string Tail(const std::string& path, size_t n) {
    if (!FileExists(path))
        return std::string();
    std::vector<std::string> lines = Lines(ReadFile(path));
    std::string out = "==== " + path + "\n";
    // With 50 lines and n = 30 the loop starts at index 20. The comparison comes first because the
    // sizes are unsigned: 10 - 30 would wrap to a huge number.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

// Three distinct free TCP ports on 127.0.0.1, held open together so that they differ.
bool FreePorts(int* a, int* b, int* c) {
    int* ports[3] = {a, b, c};
    int fds[3] = {-1, -1, -1};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which asks the kernel to choose a free one; getsockname() then
        // reads back which port it chose.
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // The order of the tests matters, as bind() needs a valid descriptor and getsockname() a
        // bound one. The first failure ends the loop and leaves the remaining outputs unset.
        ok = fds[i] >= 0 && bind(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
             getsockname(fds[i], reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        if (ok)
            *ports[i] = ntohs(sa.sin_port);
    }
    // Closing waits until all three are bound, since a port released earlier could be handed out
    // again for the next. They must be closed before returning so that the daemons can bind them.
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    return ok;
}

// True when some socket listens on 127.0.0.1:port. Reading /proc spares the daemons a probe
// connection, which they would report as a security alert.
bool Listening(int port) {
    std::istringstream in(ReadFile("/proc/net/tcp"));
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned addr = 0, lport = 0, state = 0;
        // Fields marked with an asterisk are read but not counted, so a complete line gives 3:
        // local address, local port and state, all in hexadecimal. Port 9101, for example, appears
        // as 238D.
        if (sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %2X", &addr, &lport, &state) != 3)
            continue;
        // State 0x0A is LISTEN; connections that merely use the port have other states. The kernel
        // prints the address as the raw network-order word, hence htonl() on the constant, while
        // the port is already in host order. Address 0 is a socket bound to all interfaces, which
        // covers loopback too.
        if (static_cast<int>(lport) == port && state == 0x0A &&
            (addr == 0 || addr == htonl(INADDR_LOOPBACK)))
            return true;
    }
    return false;
}

// Names and numbers are kept together: the configuration file and messages want the names, chown()
// and setuid() the numbers.
struct Account {
    std::string user, group;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Both the user and the group must exist; otherwise it returns false and leaves acc untouched. The
// group is looked up by its own name and need not be the user's primary one, as with bacula and
// tape.
bool LookUp(const char* user, const char* group, Account* acc) {
    struct passwd* pw = getpwnam(user);
    struct group* gr = getgrnam(group);
    if (!pw || !gr)
        return false;
    *acc = {user, group, pw->pw_uid, gr->gr_gid};
    return true;
}

// The user the test itself runs as, for the changer's user and group keywords.
Account Self() {
    Account acc;
    acc.uid = geteuid();
    acc.gid = getegid();
    struct passwd* pw = getpwuid(acc.uid);
    struct group* gr = getgrgid(acc.gid);
    // An id without an entry in the account database, as can happen in a container, falls back to
    // root's name so that the keyword is not left empty.
    acc.user = pw ? pw->pw_name : "root";
    acc.group = gr ? gr->gr_name : "root";
    return acc;
}

}  // namespace

// Ownership of the process moves along: the source forgets the pid, so just one object can signal
// and reap it.
Daemon::Daemon(Daemon&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) {
    other.pid_ = -1;
}

Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first; once its pid is overwritten nothing could stop
        // or reap it.
        Stop();
        pid_ = other.pid_;
        name_ = std::move(other.name_);
        other.pid_ = -1;
    }
    return *this;
}

// Besides answering, this reaps a child that has ended. The exit status is dropped, so callers
// that need to know whether a program succeeded must check for its results.
bool Daemon::Alive() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // With WNOHANG, 0 means the child exists and has not changed state. Anything else is an ended
    // child, now reaped, or an error such as no such child.
    if (r == 0)
        return true;
    // A reaped pid can be given to another process, so it is forgotten at once and Stop() cannot
    // signal a stranger.
    pid_ = -1;
    return false;
}

// Asks politely first, then kills. It can be called again at no cost, because each way out leaves
// pid_ at -1.
void Daemon::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Up to 100 rounds of 100 ms give the daemon about 10 s to finish after SIGTERM. Alive() reaps
    // it and clears pid_ when it does.
    for (int i = 0; i < 100; ++i) {
        if (!Alive())
            return;
        SleepMs(100);
    }
    kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be ignored, so this wait may block; it collects the child so that no zombie
    // stays behind.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Ignoring case makes headings that differ only in case the same key. PostgreSQL folds unquoted
// column names to lower case, so volumename and VolumeName have to match.
bool HeadingLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Reads the console's bar-separated tables into one map per row, keyed by heading. Prompts,
// messages and the +---+ borders are dropped because they do not end in a bar.
std::vector<TableRow> ParseTable(const std::string& output) {
    std::vector<TableRow> rows;
    std::vector<std::string> heading;
    for (const std::string& text : Lines(output)) {
        // Bareos leaves out the first bar of some tables (" Slot | Volume Name | ... |").
        std::string line = Trim(text);
        if (line.empty() || line.back() != '|')
            continue;
        std::vector<std::string> cells;
        size_t pos = line[0] == '|' ? 1 : 0;
        size_t bar;
        // Each bar closes a cell: "| 1 | Vol1 |" starts at position 1 and yields "1" and "Vol1".
        // An empty cell is kept as an empty string, so that later cells stay under their headings.
        while ((bar = line.find('|', pos)) != std::string::npos) {
            cells.push_back(Trim(line.substr(pos, bar - pos)));
            pos = bar + 1;
        }
        // The first table line names the columns for the whole output. The console repeats the
        // heading for each pool, and such repeats are skipped, as are lines with another number of
        // cells, so several tables with the same columns become one list.
        if (heading.empty()) {
            heading = cells;
        } else if (cells != heading && cells.size() == heading.size()) {
            TableRow row;
            for (size_t i = 0; i < cells.size(); ++i)
                row[heading[i]] = cells[i];
            rows.push_back(row);
        }
    }
    return rows;
}

// Finds the first line of the form "key: value", ignoring case, and returns the trimmed value; an
// absent key and an empty value both give an empty string.
std::string ReportField(const std::string& report, const std::string& key) {
    for (const std::string& line : Lines(report)) {
        std::string t = Trim(line);
        // The colon must follow the key directly, so JobStatus does not match a line that starts
        // with JobStatusLong. The size test comes first to keep the index within the string.
        if (t.size() > key.size() && t[key.size()] == ':' &&
            strncasecmp(t.c_str(), key.c_str(), key.size()) == 0)
            return Trim(t.substr(key.size() + 1));
    }
    return std::string();
}

std::string Host::DaemonName(const std::string& role) const {
    return (bareos ? "bareos-" : "bacula-") + role;
}

std::string Host::Daemon(const std::string& role) const {
    return prefix + "/sbin/" + DaemonName(role);
}

// Bareos installs the console among the user programs, Bacula among the system ones.
std::string Host::Console() const {
    return prefix + (bareos ? "/bin/bconsole" : "/sbin/bconsole");
}

std::string Host::ParamName() const {
    std::string p = name;
    for (char& c : p)
        if (c == '-' || c == '.')
            c = '_';
    return p;
}

void PrintTo(const Host& host, std::ostream* os) {
    *os << host.name << (host.prefix.empty() ? std::string() : " in " + host.prefix);
}

Host DebianBacula() {
    Host h;
    h.name = "bacula-9.6";
    h.prefix = "/usr";
    return h;
}

// Lists every host of the suite, found or not. TROVADEX_E2E_HOSTS holds blank-separated
// name=prefix words, for example bacula-13.0.3=/opt/b13. A host it does not name keeps its
// default: Debian's stays at /usr, while the others have an empty prefix, which
// MissingPrerequisite() reports as not built.
std::vector<Host> SuiteHosts() {
    std::vector<Host> hosts(3);
    hosts[0] = DebianBacula();
    hosts[1].name = "bacula-13.0.3";
    hosts[2].name = "bareos-25.1.0";
    hosts[2].bareos = true;
    hosts[2].remembers_drive_slots = true;
    const char* listed = getenv("TROVADEX_E2E_HOSTS");
    std::istringstream in(listed ? listed : "");
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        for (Host& h : hosts) {
            // The part before the equals sign has to be the full host name. Words without an
            // equals sign or with an unknown name change nothing.
            if (eq != std::string::npos && word.compare(0, eq, h.name) == 0 &&
                eq == h.name.size()) {
                h.prefix = word.substr(eq + 1);
                // A host named in the variable is expected to work, so StartScenarioSite() fails
                // the test instead of skipping it when something is missing.
                h.required = true;
            }
        }
    }
    return hosts;
}

namespace {

// The directory of PostgreSQL's server programs (initdb, postgres), newest version first;
// empty when none is installed.
std::string PostgresBinDir() {
    std::vector<std::string> versions = testsupport::ListDir("/usr/lib/postgresql");
    // Compares the directory names as numbers, since as text "9" would sort above "15".
    std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
        return atoi(a.c_str()) > atoi(b.c_str());
    });
    for (const std::string& v : versions) {
        std::string bin = "/usr/lib/postgresql/" + v + "/bin";
        // All three programs must be executable in the same directory, so that a version with only
        // the client installed is passed over for an older complete one.
        if (access((bin + "/initdb").c_str(), X_OK) == 0 &&
            access((bin + "/postgres").c_str(), X_OK) == 0 &&
            access((bin + "/psql").c_str(), X_OK) == 0)
            return bin;
    }
    return std::string();
}

std::string SchemaOf(const Host& host) {
    if (host.bareos)
        return host.prefix + kBareosSchema;
    // The prefix /usr stands for Debian's packages, which keep plain SQL outside the prefix's
    // scripts directory. CreateSqliteCatalog() uses the same test to decide how to read the file,
    // so the two must agree.
    if (host.prefix == "/usr")
        return kDebianSchema;
    return host.prefix + kBaculaSchemaScript;
}

std::string QueryFileOf(const Host& host) {
    if (host.bareos)
        return host.prefix + kBareosQueryFile;
    if (host.prefix == "/usr")
        return kDebianQueryFile;
    return host.prefix + kBaculaQueryFile;
}

// The SQL of a Bacula build's schema script: its here-document.
std::string HereDocument(const std::string& script) {
    std::string text = ReadFile(script);
    const std::string open = "<<END-OF-DATA\n";
    size_t b = text.find(open);
    // The end marker is searched with its leading newline, so the opening marker, which follows
    // "<<", cannot match it. If the opening was not found, npos is carried over and the next test
    // covers both cases.
    size_t e = b == std::string::npos ? b : text.find("\nEND-OF-DATA", b);
    if (e == std::string::npos)
        return std::string();
    b += open.size();
    // The + 1 keeps the newline before the end marker, so that the last SQL line is complete.
    return text.substr(b, e - b + 1);
}

}  // namespace

std::string BaculaSite::MissingPrerequisite() {
    return MissingPrerequisite(DebianBacula());
}

// Returns the first reason why the host cannot run, or an empty string when all is there. The
// empty prefix is checked first, because the paths below would otherwise point into the root
// directory.
std::string BaculaSite::MissingPrerequisite(const Host& host) {
    if (host.prefix.empty())
        return host.name +
               " is not built here: scripts/test.sh builds it with scripts/hosts.sh "
               "and names it in TROVADEX_E2E_HOSTS";
    std::vector<std::string> needed = {host.Daemon("dir"), host.Daemon("sd"), host.Daemon("fd"),
                                       host.Console(), SchemaOf(host)};
    if (!host.bareos)
        needed.push_back(kSqliteBin);
    for (const std::string& path : needed)
        if (access(path.c_str(), R_OK) != 0)
            return path + " is missing" +
                   (host.prefix == "/usr"
                        ? " (install bacula-director, bacula-director-sqlite3, bacula-sd, "
                          "bacula-fd, bacula-console and sqlite3)"
                        : " (" + host.name + " under " + host.prefix + ")");
    // Bareos sites use PostgreSQL in place of SQLite. The user postgres matters just for a root
    // test, as the server refuses to run as root and otherwise runs as the test's own user.
    if (host.bareos && PostgresBinDir().empty())
        return "PostgreSQL's initdb, postgres and psql are missing (install postgresql)";
    if (host.bareos && testsupport::IsRoot() && getpwnam("postgres") == nullptr)
        return "no user postgres to run the catalog's PostgreSQL as (install postgresql)";
    if (Contains(TROVADEX_BIN, " "))
        return "the trovadex path holds a blank, which the storage daemon's changer command "
               "cannot carry";
    return std::string();
}

BaculaSite::BaculaSite(const SiteOptions& opt) : opt_(opt) {
    Account bacula;
    // Decides once whether the daemons drop to bacula:tape. That takes root and both accounts; in
    // other cases everything runs as the test's user and GiveToDaemonUser() does nothing.
    as_bacula_ = testsupport::IsRoot() && LookUp("bacula", "tape", &bacula);
}

BaculaSite::~BaculaSite() {
    // The director first, so that it starts no new work on the others while they stop; the
    // catalog's database last.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it)
        it->Stop();
}

void BaculaSite::GiveToDaemonUser(const std::string& path) const {
    Account bacula;
    if (as_bacula_ && LookUp("bacula", "tape", &bacula)) {
        // A failed chown() is recorded as a non-fatal failure, so set-up goes on and the test
        // still fails with the path and the reason.
        EXPECT_EQ(chown(path.c_str(), bacula.uid, bacula.gid), 0)
            << path << ": " << strerror(errno);
    }
}

// Names the daemons that have ended, separated by commas; empty means all still run. Ended ones
// stay in daemons_, so a later call names them again.
std::string BaculaSite::EndedDaemons() {
    std::string ended;
    for (Daemon& d : daemons_)
        if (!d.Alive())
            ended += (ended.empty() ? "" : ", ") + d.name();
    return ended;
}

void BaculaSite::MakeMagazine(int n) const {
    testsupport::MakeDir(Magazine(n), 0755);
    GiveToDaemonUser(Magazine(n));
}

long BaculaSite::MaxVolumeBytes() const {
    // Two blocks of 1 MiB fit below 3000000 bytes, so a volume holds about as much as
    // Bacula's do below 2000000.
    return host().bareos ? 3000000 : kMaxVolumeBytes;
}

// Builds the storage daemon's exact message for a successful load. Bareos names just the slot and
// the drive, so volume is not used there; Bacula's text has capitals and the volume as well.
std::string BaculaSite::LoadedLine(const std::string& volume, const std::string& slot,
                                   int drive) const {
    std::string d = std::to_string(drive);
    if (host().bareos)
        return "3305 Autochanger \"load slot " + slot + ", drive " + d + "\", status is OK.";
    return "3305 Autochanger \"load Volume " + volume + ", Slot " + slot + ", Drive " + d +
           "\", status is OK.";
}

std::string BaculaSite::UnloadLine(const std::string& volume, const std::string& slot,
                                   int drive) const {
    std::string d = std::to_string(drive);
    if (host().bareos)
        return "3307 Issuing autochanger \"unload slot " + slot + ", drive " + d + "\" command.";
    return "3307 Issuing autochanger \"unload Volume " + volume + ", Slot " + slot + ", Drive " +
           d + "\" command.";
}

// In Bacula's text no volume name is given and two blanks stand between Volume and Slot; both
// belong to the message and must stay.
std::string BaculaSite::BadLoadLine(const std::string& slot, int drive) const {
    std::string d = std::to_string(drive);
    if (host().bareos)
        return "3992 Bad autochanger \"load slot " + slot + ", drive " + d +
               "\": ERR=Child exited with code 1.";
    return "3992 Bad autochanger \"load Volume  Slot " + slot + ", Drive " + d +
           "\": ERR=Child exited with code 1.";
}

// Takes a line of the changer's list, slot:volume. Bareos quotes just the part after the first
// colon, so "3:bad name" gives "bad name"; Bacula quotes the whole line. Without a colon, npos + 1
// is 0 and the whole line is used for Bareos too.
std::string BaculaSite::InvalidNameLine(const std::string& list_line) const {
    if (host().bareos)
        return "Invalid Volume name: " + list_line.substr(list_line.find(':') + 1);
    return "Invalid Volume name: " + list_line + ". Volume skipped.";
}

std::string BaculaSite::LabelMark() const {
    return host().bareos ? "Bareos 2.0 immortal" : "Bacula 1.0 immortal";
}

// Needs the ports and the catalog choice settled beforehand, since they are written into the
// files. The file names start with bacula- for a Bareos host too, and Start() relies on that.
void BaculaSite::WriteConfigs() {
    // trovadex's user and group keywords must name the account the storage daemon runs it under:
    // bacula:tape when the daemons drop root, otherwise the test's own.
    Account changer_user = Self();
    if (as_bacula_)
        LookUp("bacula", "tape", &changer_user);
    const Host& h = host();
    const std::map<std::string, std::string> vars = {
        {"@CATALOG@", h.bareos ? kPostgresCatalog : kSqliteCatalog},
        {"@HOLD@", h.bareos ? kBareosHold : kBaculaHold},
        {"@HOLD_FILE@", h.bareos ? kBareosHoldFile : ""},
        {"@PG_PORT@", std::to_string(kPgPort)},
        {"@ROOT@", Root()},
        {"@DIR_PORT@", std::to_string(dir_port_)},
        {"@SD_PORT@", std::to_string(sd_port_)},
        {"@FD_PORT@", std::to_string(fd_port_)},
        {"@STORAGE@", kStorage},
        {"@POOL@", kPool},
        {"@CLIENT@", kClient},
        {"@BACKUP_JOB@", kBackupJob},
        {"@QUERY_FILE@", QueryFileOf(h)},
        {"@TROVADEX@", TROVADEX_BIN},
        {"@TROVADEX_CONF@", TrovadexConf()},
        {"@WORK@", WorkDir()},
        {"@MAG0@", Magazine(0)},
        {"@MAG1@", Magazine(1)},
        {"@MAG2@", Magazine(2)},
        {"@HOLD_JOB@", kHoldJob},
        {"@HOLD_POOL@", kHoldPool},
        {"@SPARE_POOL@", kSparePool},
        {"@PATIENT_JOB@", kPatientJob},
        {"@SHORT_WAIT_JOB@", kShortWaitJob},
        {"@SHORT_MAX_WAIT@", std::to_string(kShortMaxWait)},
        {"@SHORT_MAX_RUN@", std::to_string(kShortMaxRun)},
        {"@MAX_VOLUME_BYTES@", std::to_string(MaxVolumeBytes())},
        {"@LOG@", TrovadexLog()},
        {"@CONSOLE@", h.Console()},
        {"@USER@", changer_user.user},
        {"@GROUP@", changer_user.group},
    };
    // Bareos has no pid directory keyword: its daemons write no pid file in the foreground.
    auto daemon_conf = [&](const std::string& text) {
        // The word Pid catches both spellings in the templates, PidDirectory and Pid Directory.
        return h.bareos ? DropLines(text, "Pid") : text;
    };
    // The second pass resolves fields that a value brought in after their own key had been
    // handled, so the result does not depend on how the keys sort.
    WriteFile(tmp_ / "bacula-dir.conf", daemon_conf(Fill(Fill(kDirConf, vars), vars)));
    // The drive index differs per device, so it is filled on its own first. The other fields of
    // each block wait until the blocks are inside kSdConf, where the pass with vars replaces them
    // along with the rest.
    std::string devices;
    for (int n = 0; n < kDrives; ++n)
        devices += Fill(kDeviceConf, {{"@N@", std::to_string(n)}});
    WriteFile(tmp_ / "bacula-sd.conf",
              daemon_conf(Fill(Fill(kSdConf, {{"@DEVICES@", devices}}), vars)));
    WriteFile(tmp_ / "bacula-fd.conf", daemon_conf(Fill(kFdConf, vars)));
    WriteFile(tmp_ / "bconsole.conf", Fill(kConsoleConf, vars));
    WriteFile(TrovadexConf(), Fill(kTrovadexConf, vars));
}

bool BaculaSite::CreateCatalog(std::string* why) {
    // The schema can be loaded only into a running server, so a failed StartPostgres() ends here
    // with its reason in why.
    return host().bareos ? StartPostgres(why) && CreatePostgresCatalog(why)
                         : CreateSqliteCatalog(why);
}

bool BaculaSite::CreateSqliteCatalog(std::string* why) {
    std::string db = tmp_ / "dir/bacula.db";
    std::string schema = SchemaOf(host());
    RunOptions ro;
    // Debian's file is SQL as it stands; a build's script has it wrapped in shell code. The SQL
    // goes to sqlite3 on standard input.
    ro.input = host().prefix == "/usr" ? ReadFile(schema) : HereDocument(schema);
    if (ro.input.empty()) {
        *why = "no SQL in " + schema;
        return false;
    }
    RunResult r = Run(kSqliteBin, {db}, ro);
    if (r.status != 0) {
        *why = "creating the catalog failed: " + r.err;
        return false;
    }
    // sqlite3 created the file as the test's user, but the director has to write to it as bacula.
    GiveToDaemonUser(db);
    return true;
}

// A private cluster: its data and its socket in the site's directory, no TCP at all, trusted
// local connections, run as postgres when the test is root (PostgreSQL refuses root).
bool BaculaSite::StartPostgres(std::string* why) {
    pg_bin_ = PostgresBinDir();
    std::string pg = tmp_ / "pg";
    testsupport::MakeDir(pg, 0755);
    std::string user;
    // The directory is handed over before initdb runs, because initdb creates data inside it as
    // postgres.
    if (testsupport::IsRoot()) {
        struct passwd* pw = getpwnam("postgres");
        if (pw == nullptr || chown(pg.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            *why = "cannot give " + pg + " to postgres";
            return false;
        }
        user = "postgres";
    }
    // initdb is no daemon, but StartDaemon() already offers the change of user and an output file
    // for the diagnostics.
    if (!StartDaemon("initdb", pg_bin_ + "/initdb",
                     {"-D", pg + "/data", "-U", "bareos", "--auth=trust", "-E", "SQL_ASCII",
                      "--locale=C", "--no-sync"},
                     why, user)) {
        return false;
    }
    // It is taken off the list at once: its normal end would otherwise look to WaitUntilReady()
    // and EndedDaemons() like a daemon that died.
    Daemon initdb = std::move(daemons_.back());
    daemons_.pop_back();
    // Waits up to 600 x 100 ms, about a minute. Alive() does not keep the exit status, so the
    // check that follows looks for a file of the new cluster instead.
    for (int i = 0; i < 600 && initdb.Alive(); ++i)
        SleepMs(100);
    if (!FileExists(pg + "/data/PG_VERSION")) {
        *why = "initdb failed\n" + Tail(tmp_ / "initdb.out", 30);
        return false;
    }
    // An empty listen_addresses turns TCP off and -k puts the socket into the site's directory, so
    // several sites can use the same port number side by side. fsync=off trades durability for
    // speed, which a throwaway catalog can afford.
    if (!StartDaemon("postgres", pg_bin_ + "/postgres",
                     {"-D", pg + "/data", "-k", pg, "-p", std::to_string(kPgPort), "-c",
                      "listen_addresses=", "-c", "fsync=off"},
                     why, user))
        return false;
    // PostgreSQL names its socket after the port, here .s.PGSQL.5432.
    std::string socket = pg + "/.s.PGSQL." + std::to_string(kPgPort);
    // Waits about 30 s at most, and gives up early if the server has ended. If the socket still is
    // not there afterwards, the first psql call reports the failed connection.
    for (int i = 0; i < 300 && !FileExists(socket); ++i) {
        if (!daemons_.back().Alive()) {
            *why = "postgres ended at start-up\n" + Tail(tmp_ / "postgres.out", 30);
            return false;
        }
        SleepMs(100);
    }
    return true;
}

bool BaculaSite::CreatePostgresCatalog(std::string* why) {
    std::string pg = tmp_ / "pg";
    std::vector<std::string> conn = {"-h", pg, "-p", std::to_string(kPgPort), "-U", "bareos"};
    RunOptions ro;
    ro.timeout_sec = 60;
    RunResult r;
    // The server may still be starting up although its socket is there.
    for (int i = 0; i < 100; ++i) {
        std::vector<std::string> args = conn;
        // Connects to the postgres database because bareos does not exist yet. template0 is needed
        // as PostgreSQL allows another encoding than the template's only when copying that one.
        args.insert(args.end(), {"-d", "postgres", "-q", "-c",
                                 "CREATE DATABASE bareos ENCODING 'SQL_ASCII' TEMPLATE template0"});
        r = Run(pg_bin_ + "/psql", args, ro);
        // Just the "starting up" refusal is worth another try, up to 100 times with 100 ms
        // between; any other error is final and is reported below.
        if (r.status == 0 || !Contains(r.err, "starting up"))
            break;
        SleepMs(100);
    }
    if (r.status != 0) {
        *why = "creating the database failed: " + r.out + r.err;
        return false;
    }
    std::vector<std::string> args = conn;
    // Without ON_ERROR_STOP psql would carry on after a failed statement and still exit with 0,
    // leaving a partial schema unnoticed.
    args.insert(args.end(),
                {"-d", "bareos", "-q", "-v", "ON_ERROR_STOP=1", "-f", SchemaOf(host())});
    r = Run(pg_bin_ + "/psql", args, ro);
    if (r.status != 0) {
        *why = "creating the catalog failed: " + r.err;
        return false;
    }
    return true;
}

// Forks and executes program with its output appended to name.out, as user if one is given. True
// means that the fork worked; a program that could not be executed shows up later as an ended
// daemon.
bool BaculaSite::StartDaemon(const std::string& name, const std::string& program,
                             const std::vector<std::string>& args, std::string* why,
                             const std::string& user) {
    std::string out = tmp_ / (name + ".out");
    // Opened before the fork, so that a failure can still be reported through why. Close-on-exec
    // applies to these descriptors but not to the copies dup2() makes, so the program inherits
    // just its three standard streams.
    UniqueFd log(open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log.get() < 0 || null.get() < 0) {
        *why = "cannot open " + out + " or /dev/null";
        return false;
    }
    Account acc;
    // Prefers a group with the user's own name and falls back to the user's primary group where
    // none exists.
    if (!user.empty() && !LookUp(user.c_str(), user.c_str(), &acc)) {
        struct passwd* pw = getpwnam(user.c_str());
        if (pw == nullptr) {
            *why = "no user " + user;
            return false;
        }
        acc = {user, user, pw->pw_uid, pw->pw_gid};
    }
    // The pointers refer to the strings in program and args, which outlive the call to execv();
    // the list must end in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Its own session, so that nothing the test's terminal does reaches the daemon.
        setsid();
        dup2(null.get(), 0);
        dup2(log.get(), 1);
        dup2(log.get(), 2);
        // The order is essential: once setuid() has given up root, the process may no longer
        // change its groups. A failure ends the child, so the program does not run with rights it
        // should have lost.
        if (!user.empty() &&
            (setgroups(0, nullptr) != 0 || setgid(acc.gid) != 0 || setuid(acc.uid) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        // execv() returns only on failure. _exit() skips the exit handlers and buffered output
        // that the child copied from the test process.
        _exit(127);
    }
    if (pid < 0) {
        *why = "fork: " + std::string(strerror(errno));
        return false;
    }
    // The position in the list is the start order, which the destructor follows backwards.
    daemons_.emplace_back(pid, name);
    return true;
}

// Two stages: first all three ports must be listening within 30 s, then each daemon must answer a
// console query. The first stage avoids sending a query that would only wait for a connection.
bool BaculaSite::WaitUntilReady(std::string* why) {
    const int ports[3] = {sd_port_, fd_port_, dir_port_};
    time_t deadline = time(nullptr) + 30;
    bool listening = false;
    while (!listening && time(nullptr) < deadline) {
        // Checked in every round, the catalog's server included, so a daemon that rejects its
        // configuration is reported at once with its output rather than after the full wait.
        for (Daemon& d : daemons_) {
            if (!d.Alive()) {
                *why = d.name() + " ended at start-up\n" + Diagnostics();
                return false;
            }
        }
        listening = Listening(ports[0]) && Listening(ports[1]) && Listening(ports[2]);
        if (!listening)
            SleepMs(100);
    }
    if (!listening) {
        *why = "the daemons did not listen within 30 s\n" + Diagnostics();
        return false;
    }
    const std::string probes[3] = {"status dir", std::string("status client=") + kClient,
                                   std::string("status storage=") + kStorage};
    // An open port does not prove that the daemons accept one another. The client and storage
    // queries make the director connect to them, which also tests names and passwords.
    for (const std::string& probe : probes) {
        RunResult r = Console(probe, 10);
        if (!Contains(r.out, "Daemon started")) {
            *why = "no answer to '" + probe + "': " + r.out + r.err + Diagnostics();
            return false;
        }
    }
    return true;
}

bool BaculaSite::Start(std::string* why) {
    if (tmp_.path().empty() || !FreePorts(&dir_port_, &sd_port_, &fd_port_)) {
        *why = "no temporary directory or no free ports";
        return false;
    }
    for (const char* sub : {"dir", "sd", "fd", "data", "restore"})
        testsupport::MakeDir(tmp_ / sub);
    // trovadex's log and work directory lie at the top, which the changer's runs must own: they
    // trust no directory that others may write.
    GiveToDaemonUser(tmp_.path());
    // The file daemon's directory is not handed over, since that daemon keeps running as the
    // test's user.
    GiveToDaemonUser(tmp_ / "dir");
    GiveToDaemonUser(tmp_ / "sd");
    MakeMagazine(0);
    if (host().bareos)
        WriteFile(tmp_ / "hold.bin", std::string(kBareosHoldBytes, 'h'));
    WriteConfigs();
    // The configuration writers report through GoogleTest's fatal failures, not through why, so
    // that state is checked before going on, and a text is supplied if why is still empty.
    if (::testing::Test::HasFatalFailure() || !CreateCatalog(why)) {
        if (why->empty())
            *why = "writing the configuration failed";
        return false;
    }
    std::vector<std::string> as_bacula;
    if (as_bacula_)
        as_bacula = {"-u", "bacula", "-g", "tape"};
    const Host& h = host();
    // -f keeps the daemon in the foreground, so the pid from fork() stays the daemon's own;
    // otherwise it would detach and Daemon would watch a process that had ended. The -dt switch
    // adds times to the debug output; Bareos spells it with two dashes.
    auto args = [&](const std::string& conf, int level, bool drop) {
        std::vector<std::string> a = {
            "-f", "-c", tmp_ / conf, "-d", std::to_string(level), h.bareos ? "--dt" : "-dt"};
        if (drop)
            a.insert(a.end(), as_bacula.begin(), as_bacula.end());
        return a;
    };
    // The program and the output file carry the host's daemon name, but the configuration file is
    // called bacula-<role>.conf for both hosts, as WriteConfigs() names it.
    auto start = [&](const std::string& role, int level, bool drop) {
        return StartDaemon(h.DaemonName(role), h.Daemon(role),
                           args("bacula-" + role + ".conf", level, drop), why);
    };
    // The file daemon stays root: it reads and restores the test's files as they are.
    return start("sd", opt_.sd_debug, true) && start("fd", 50, false) && start("dir", 50, true) &&
           WaitUntilReady(why);
}

// Sends the commands on standard input and adds quit, so the console ends by itself. The process
// gets 60 s more than a single reply: with a reply limit of 10 s it may run for 70 s, enough for
// its own time-out to be reported first.
RunResult BaculaSite::Console(const std::string& commands, int reply_timeout) const {
    RunOptions ro;
    ro.input = commands + "\nquit\n";
    ro.timeout_sec = reply_timeout + 60;
    return Run(host().Console(),
               {"-u", std::to_string(reply_timeout), "-c", tmp_ / "bconsole.conf"}, ro);
}

RunResult BaculaSite::Trovadex(const std::vector<std::string>& args) const {
    // The configuration file goes first, as in the storage daemon's changer command, so tests call
    // trovadex the same way.
    std::vector<std::string> all = {TrovadexConf()};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions ro;
    ro.timeout_sec = 120;
    return testsupport::RunTrovadex(all, ro);
}

// Returns the new job's id, or -1 if the console did not confirm it; out then holds the reason.
// From "Job queued. JobId=12" the number is read directly after the key, and atoi() stops at the
// first character that is no digit.
int BaculaSite::SubmitJob(const std::string& command, std::string* out) const {
    RunResult r = Console(command);
    *out = r.out + r.err;
    const std::string key = "Job queued. JobId=";
    size_t p = r.out.find(key);
    return p == std::string::npos ? -1 : atoi(r.out.c_str() + p + key.size());
}

std::string BaculaSite::WaitJob(int jobid, int timeout_sec) const {
    // The final job states: OK, warnings, errors, fatal, verify differences, canceled,
    // incomplete.
    const std::string final_states = "TWEefDAI";
    // The limit is checked between polls, so a slow console reply can stretch the wait somewhat
    // beyond timeout_sec.
    time_t deadline = time(nullptr) + timeout_sec;
    while (time(nullptr) < deadline) {
        std::string status =
            ReportField(Console("llist jobid=" + std::to_string(jobid)).out, "JobStatus");
        // The size test also covers an empty status, when the reply held no such field, and the
        // job is simply asked about again. An empty result of the function means time-out.
        if (status.size() == 1 && final_states.find(status[0]) != std::string::npos)
            return status;
        SleepMs(300);
    }
    return std::string();
}

std::string BaculaSite::JobLog(int jobid) const {
    return Console("list joblog jobid=" + std::to_string(jobid)).out;
}

std::vector<TableRow> BaculaSite::ListVolumes(const std::string& pool) const {
    std::vector<TableRow> rows;
    std::string cmd = pool.empty() ? "list volumes" : "list volumes pool=" + pool;
    // Rows without a volume name come from other output and are left out, so callers can use that
    // field without checking. An empty pool lists the volumes of all pools.
    for (const TableRow& row : ParseTable(Console(cmd).out))
        if (row.count("VolumeName"))
            rows.push_back(row);
    return rows;
}

std::string BaculaSite::Diagnostics() const {
    const Host& h = host();
    // Tail() gives nothing for a missing file, so this works at any stage of the start-up and for
    // sites without PostgreSQL.
    return Tail(TrovadexLog(), 60) + Tail(tmp_ / "dir/jobs.log", 40) +
           Tail(tmp_ / (h.DaemonName("sd") + ".out"), 30) +
           Tail(tmp_ / (h.DaemonName("dir") + ".out"), 15) +
           Tail(tmp_ / (h.DaemonName("fd") + ".out"), 10) + Tail(tmp_ / "postgres.out", 10);
}

// Waits until no changer work has been seen for three checks in a row; false means it was still
// busy, or not yet quiet long enough, after about 90 s.
bool WaitForChangerIdle(const std::string& work_dir) {
    // A lock value of 0 counts as held. Both locks are looked at, as either kind of work keeps the
    // changer busy.
    auto busy = [&] {
        return testsupport::LockValue(work_dir + "/console.lock") == 0 ||
               testsupport::LockValue(work_dir + "/command.lock") == 0;
    };
    int quiet = 0;
    for (int i = 0; i < 900 && quiet < 3; ++i) {
        // One busy check resets the count. A single quiet one would not do, since the locks are
        // free for a moment between two commands that follow each other.
        quiet = busy() ? 0 : quiet + 1;
        usleep(100 * 1000);
    }
    return quiet == 3;
}

// FAIL, GTEST_SKIP and ASSERT_TRUE return from this function but not from its caller, which must
// check for failure or skipping before it uses the site. The site stays null if a prerequisite is
// missing, but is set when Start() fails, so its diagnostics can still be printed.
void StartScenarioSite(const SiteOptions& opt, std::unique_ptr<BaculaSite>* site) {
    std::string missing = BaculaSite::MissingPrerequisite(opt.host);
    // The test command builds every host: one it cannot run is a failure there.
    if (!missing.empty() && opt.host.required)
        FAIL() << missing;
    if (!missing.empty())
        GTEST_SKIP() << missing;
    *site = std::make_unique<BaculaSite>(opt);
    std::string why;
    ASSERT_TRUE((*site)->Start(&why)) << why;
}

void HostSiteTest::SetUp() {
    SiteOptions opt;
    opt.host = GetParam();
    StartScenarioSite(opt, &site);
    // The note is the file the small backup set names. It is written just for a site that runs, as
    // site may be null after a skip or a failure.
    if (!HasFatalFailure() && !IsSkipped())
        WriteFile(site->DataDir() + "/notes.txt", "notes\n");
}

void HostSiteTest::TearDown() {
    // Output appears only for failed tests, and site is tested because a missing prerequisite
    // fails the test before there is one. The daemons are still held at this point, so the logs
    // are read before the site's directory goes.
    if (HasFailure() && site)
        printf("%s\n", site->Diagnostics().c_str());
}

}  // namespace e2e
