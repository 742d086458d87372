// SPDX-License-Identifier: GPL-3.0-or-later
#include "trovadex.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "bconsole.h"
#include "buildconfig.h"
#include "changerconfig.h"
#include "configcheck.h"
#include "diskchanger.h"
#include "loghandler.h"
#include "mymutex.h"
#include "pending.h"
#include "util.h"

const char autochanger_command[NUM_AUTOCHANGER_COMMANDS][32] = {
    "list",    "slots",    "load",       "unload",  "loaded",
    "listall", "listmags", "createvols", "refresh", "check"};

_cmdparams_s::_cmdparams_s() {
    clear();
}

_cmdparams_s::~_cmdparams_s() {}

void _cmdparams_s::clear() {
    print_version = false;
    print_help = false;
    force = false;
    command = 0;
    slot = 0;
    drive = 0;
    mag_bay = 0;
    count = 0;
    label_prefix.clear();
    pool.clear();
    runas_user.clear();
    runas_group.clear();
    config_file.clear();
    archive_device.clear();
}

CMDPARAMS cmdl __attribute__((init_priority(1005)));

namespace {

const char* const CMD_MUTEX = "trovadex-command";
const char* const CONSOLE_MUTEX = "trovadex-bconsole";
const time_t CMD_MUTEX_WAIT = 300;

enum { OPT_VERSION = 1000, OPT_HELP, OPT_POOL, OPT_FORCE };

const struct option long_options[] = {
    {"version", no_argument, nullptr, OPT_VERSION}, {"help", no_argument, nullptr, OPT_HELP},
    {"user", required_argument, nullptr, 'u'},      {"group", required_argument, nullptr, 'g'},
    {"label", required_argument, nullptr, 'l'},     {"pool", required_argument, nullptr, OPT_POOL},
    {"force", no_argument, nullptr, OPT_FORCE},     {nullptr, 0, nullptr, 0}};

// Reads a number like strtol in base 10 into value; false for a number beyond int, which is
// refused rather than wrapped onto a small valid one.
bool ParseInt(const char* s, int& value) {
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return false;
    value = (int)v;
    return true;
}

// The word of the command line that holds the option getopt_long just refused.
const char* OffendingOption(int argc, char** argv) {
    const char* prev = (optind > 0 && optind <= argc) ? argv[optind - 1] : "";
    // An unknown letter inside a group such as -xq leaves optind on that word.
    if (optopt > 0 && optopt < 256 && optind < argc && argv[optind][0] == '-' &&
        strchr(argv[optind], optopt) && !(prev[0] == '-' && strchr(prev, optopt))) {
        return argv[optind];
    }
    return prev;
}

// Option scanning; 1 when --version or --help ends parsing, 0 to go on, -1 on a refusal.
int ScanOptions(int argc, char** argv) {
    int c;
    while ((c = getopt_long(argc, argv, "u:g:l:", long_options, nullptr)) != -1) {
        switch (c) {
            case OPT_VERSION:
                cmdl.print_version = true;
                return 1;
            case OPT_HELP:
                cmdl.print_help = true;
                return 1;
            case 'u':
                cmdl.runas_user = optarg;
                break;
            case 'g':
                cmdl.runas_group = optarg;
                break;
            case 'l':
                cmdl.label_prefix = optarg;
                break;
            case OPT_POOL:
                cmdl.pool = optarg;
                break;
            case OPT_FORCE:
                cmdl.force = true;
                break;
            default:
                fprintf(stderr, "unknown option %s\n", OffendingOption(argc, argv));
                return -1;
        }
    }
    return 0;
}

// Finds the command word in the table; -1 when it is not there.
int LookupCommand(const char* word) {
    tString cmd(word);
    tStrip(cmd);
    tToLower(cmd);
    for (int i = 0; i < NUM_AUTOCHANGER_COMMANDS; ++i) {
        if (cmd == autochanger_command[i])
            return i;
    }
    return -1;
}

int Reject(const char* msg) {
    fputs(msg, stderr);
    return -1;
}

// Checks the options against the command (label, pool, force).
int CheckFlags() {
    if (!cmdl.label_prefix.empty() && cmdl.command != CMD_CREATEVOLS) {
        return Reject("flag -l not valid for this command\n");
    }
    if (!cmdl.pool.empty() && cmdl.command != CMD_CREATEVOLS) {
        return Reject("flag --pool not valid for this command\n");
    }
    // The pool goes inside double quotes into the label command sent to the console.
    if (!IsConsoleQuotable(cmdl.pool)) {
        return Reject(
            "flag --pool must not contain a double quote, a backslash or a control character\n");
    }
    if (cmdl.force && cmdl.command != CMD_REFRESH) {
        return Reject("flag --force not valid for this command\n");
    }
    return 0;
}

// Parameters 3 to 5 of load, unload and loaded.
int ParseDriveParams(int nparam, char** param) {
    if (nparam < 3)
        return Reject("missing parameter 3 (slot number)\n");
    if (cmdl.command == CMD_LOADED) {
        cmdl.slot = 1;
    } else if (!ParseInt(param[2], cmdl.slot) || cmdl.slot <= 0) {
        return Reject("invalid slot number in parameter 3\n");
    }
    if (nparam < 4)
        return Reject("missing parameter 4 (archive device)\n");
    cmdl.archive_device = param[3];
    if (nparam < 5)
        return Reject("missing parameter 5 (drive index)\n");
    if (param[4][0] < '0' || param[4][0] > '9' || !ParseInt(param[4], cmdl.drive) ||
        cmdl.drive < 0) {
        return Reject("invalid drive index in parameter 5\n");
    }
    return 0;
}

// Parameters 3 to 5 of createvols.
int ParseCreatevolsParams(int nparam, char** param) {
    if (nparam < 3)
        return Reject("missing parameter 3 (magazine index)\n");
    if (!ParseInt(param[2], cmdl.mag_bay) || cmdl.mag_bay < 0) {
        return Reject("invalid magazine index in parameter 3\n");
    }
    if (nparam < 4)
        return Reject("missing parameter 4 (count)\n");
    if (!ParseInt(param[3], cmdl.count) || cmdl.count <= 0) {
        return Reject("invalid count in parameter 4\n");
    }
    cmdl.slot = -1;
    if (nparam >= 5) {
        int start = -1;
        // A start below int's range is as negative as any other: the changer chooses.
        if (!ParseInt(param[4], start) && strtol(param[4], nullptr, 10) > 0) {
            return Reject("invalid start number in parameter 5\n");
        }
        cmdl.slot = start < 0 ? -1 : start;
    }
    return 0;
}

int ParsePositional(int nparam, char** param) {
    if (nparam < 1)
        return Reject("missing parameter 1 (config_file)\n");
    cmdl.config_file = param[0];
    if (nparam < 2)
        return Reject("missing parameter 2 (command)\n");
    int cmd = LookupCommand(param[1]);
    if (cmd < 0) {
        fprintf(stderr, "'%s' is not a recognized command", param[1]);
        return -1;
    }
    cmdl.command = cmd;
    if (CheckFlags() != 0)
        return -1;
    switch (cmdl.command) {
        case CMD_LOAD:
        case CMD_UNLOAD:
        case CMD_LOADED:
            return ParseDriveParams(nparam, param);
        case CMD_CREATEVOLS:
            return ParseCreatevolsParams(nparam, param);
        default:
            return 0;
    }
}

}  // namespace

int parse_cmdline(int argc, char** argv) {
    cmdl.clear();
    optind = 0;  // a full reset, so that parsing can be repeated in one process
    int rc = ScanOptions(argc, argv);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    return ParsePositional(argc - optind, argv + optind);
}

void print_help() {
    printf("trovadex version %s\n\n", TROVADEX_VERSION);
    static const char* const lines[] = {
        "USAGE:",
        "",
        "  trovadex [options] config_file command slot device drive",
        "    Perform Bacula Autochanger API command for virtual",
        "    changer defined by trovadex configuration file",
        "    'config_file' using 'slot', 'device', and 'drive'",
        "  trovadex [options] config_file LISTMAGS",
        "    API extension to list info on all defined magazines.",
        "  trovadex [options] config_file CREATEVOLS mag_ndx count [start] [CREATEVOLS options]",
        "    API extension to create 'count' empty volume files on the magazine at",
        "    index 'mag_ndx'. If specified, 'start' is the lowest integer to use in",
        "    appending integers to the label prefix when generating volume names.",
        "  trovadex [options] config_file REFRESH",
        "    API extension to issue an Update Slots command in bconsole if a change",
        "    in the virtual slot to volume file mapping is detected. The --force flag",
        "    forces the bconsole call regardless detected changes.",
        "  trovadex [options] config_file CHECK",
        "    API extension to report, one line each, what keeps the configuration from",
        "    working: the file, user and group, work and log directories, magazines,",
        "    console and mutexes. Changes nothing; exits 1 when something is wrong.",
        "  trovadex --version",
        "    print version info",
        "  trovadex --help",
        "    print help",
        "",
        "General options:",
        "    -u, --user=uid       user to run as (when invoked by root)",
        "    -g, --group=gid      group to run as (when invoked by root)",
        "",
        "CREATEVOLS command options:",
        "    -l, --label=string   string to use as a prefix for determining the",
        "                         barcode label of the volume files created. Labels",
        "                         will be of the form 'string'N, where N is a",
        "                         4 digit integer with leading zeros. The magazine",
        "                         name is used as the prefix string by default.",
        "    --pool=string        Overrides the default pool that new volumes should",
        "                         be placed into when labeling newly created volumes.",
        "",
        "REFRESH command options:",
        "    --force              Force a bconsole update slots command to be invoked",
        "",
    };
    for (const char* line : lines)
        printf("%s\n", line);
    printf("Report bugs to %s.\n", TROVADEX_BUG_REPORT);
}

void print_version() {
    printf("%s version %s\n", "trovadex", TROVADEX_VERSION);
    printf("\n%s.\n", TROVADEX_NOTICE);
}

void ApplyCommandLineOverrides() {
    if (!cmdl.runas_user.empty())
        conf.user = cmdl.runas_user;
    if (!cmdl.runas_group.empty())
        conf.group = cmdl.runas_group;
    if (!cmdl.pool.empty())
        conf.def_pool = cmdl.pool;
}

namespace {

// The mutexes this run holds, for the termination handler. The storage daemon ends a changer
// call that runs too long with SIGTERM; releasing what the run holds keeps every later run from
// waiting on a mutex whose holder is gone.
void* volatile held_mutex[2] = {nullptr, nullptr};

void MarkHeld(void* handle, bool held) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < 2; ++i) {
        if (held && held_mutex[i] == nullptr) {
            held_mutex[i] = handle;
            break;
        }
        if (!held && held_mutex[i] == handle) {
            held_mutex[i] = nullptr;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

extern "C" void OnTerminate(int sig) {
    for (int i = 0; i < 2; ++i) {
        if (held_mutex[i] != nullptr)
            mymutex_unlock(held_mutex[i]);
    }
    _exit(128 + sig);
}

// A crash releases the mutexes too: the state files are replaced atomically, so what the run
// leaves on disk is consistent, while a mutex left held would stall every later run.
extern "C" void OnCrash(int sig) {
    for (int i = 0; i < 2; ++i) {
        if (held_mutex[i] != nullptr)
            mymutex_unlock(held_mutex[i]);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void InstallSignalHandlers() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerminate;
    sigfillset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer build keeps its own reports of these.
    sa.sa_handler = OnCrash;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
#endif
}

int LockMutex(void* handle, time_t wait) {
    int rc = mymutex_lock(handle, wait);
    if (rc == 0)
        MarkHeld(handle, true);
    return rc;
}

void UnlockMutex(void* handle) {
    MarkHeld(handle, false);
    mymutex_unlock(handle);
}

// Releases and closes a held mutex.
void ReleaseMutex(const char* name, void* handle) {
    MarkHeld(handle, false);
    mymutex_destroy(name, handle);
}

// The group that shares the semaphore files: the configured one, else the user's primary group;
// -1 when neither is known.
gid_t MutexGroup() {
    if (!conf.group.empty()) {
        if (struct group* gr = getgrnam(conf.group.c_str()))
            return gr->gr_gid;
    }
    if (!conf.user.empty()) {
        if (struct passwd* pw = getpwnam(conf.user.c_str()))
            return pw->pw_gid;
    }
    return (gid_t)-1;
}

// Creates a named mutex; null after reporting the failure, in one line that names the file and
// what to do when the file is at fault.
void* CreateMutex(const char* name) {
    void* handle = mymutex_create(name, MutexGroup());
    if (handle == nullptr) {
        int e = errno;
        std::string problem = mymutex_check(name);
        if (problem.empty()) {
            vlog.Error("ERROR! failed to create named mutex errno=%d", e);
            fprintf(stderr, "ERROR! failed to create named mutex errno=%d\n", e);
        } else {
            vlog.Error("ERROR! %s", problem.c_str());
            fprintf(stderr, "ERROR! %s\n", problem.c_str());
        }
    }
    return handle;
}

// An answer that could not be delivered must not be reported as success.
int CheckOutput(int rc) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int e = errno;
        vlog.Error("ERROR! error %d writing to standard output", e);
        if (rc == 0)
            return 1;
    }
    return rc;
}

// Takes from the environment the categories the program has a use for: character classes and
// case, numbers, the month names of the log's time stamps and the system's error texts. Loading
// all of them reads a dozen locale files, a large part of a short run's cost.
void SetLocaleFromEnvironment() {
    static const int used[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_MESSAGES};
    for (int category : used)
        setlocale(category, "");
}

int StartUp(int argc, char** argv, bool& done) {
    done = true;
    SetLocaleFromEnvironment();
    vlog.OpenLog(stderr, 3);
    if (parse_cmdline(argc, argv) != 0) {
        print_help();
        CheckOutput(1);
        return 1;
    }
    // Text that cannot be delivered is a failure: a script testing for --version must not take
    // a full disk or a closed pipe for success.
    if (cmdl.print_version) {
        print_version();
        return CheckOutput(0);
    }
    if (cmdl.print_help) {
        print_help();
        return CheckOutput(0);
    }
    if (cmdl.command == CMD_CHECK)
        return CheckOutput(RunCheck());
    if (!conf.Read(cmdl.config_file))
        return 1;
    ApplyCommandLineOverrides();
    int rc = drop_privs(conf.user.c_str(), conf.group.c_str());
    if (rc != 0) {
        fprintf(stderr, "Error %d attempting to run as user '%s'", rc, conf.user.c_str());
        return 1;
    }
    if (!conf.logfile.empty()) {
        // Close-on-exec: the console program has no use for the log stream.
        FILE* fs = OpenLogFile(conf.logfile.c_str());
        if (fs == nullptr) {
            int e = errno;
            fprintf(stderr, "Error opening opening log file %s: %s\n", conf.logfile.c_str(),
                    strerror(e));
            return 1;
        }
        vlog.OpenLog(fs, conf.log_level);
    }
    if (!conf.Validate()) {
        fputs("ERROR! configuration file error\n", stderr);
        return 1;
    }
    done = false;
    return 0;
}

// Gathers the lines of the long answers and writes them to standard output in large pieces:
// formatting and writing every slot's line on its own cost more than the rest of a listing. A
// failed write leaves the stream's error flag set for CheckOutput, as printf would.
class LineBuffer {
public:
    LineBuffer() { text_.reserve(CHUNK + 512); }
    ~LineBuffer() { Flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    LineBuffer& operator<<(const char* s) {
        // GetVolumeLabel is null only for a slot outside the array, which no caller passes.
        if (s)
            text_ += s;
        return *this;
    }
    // The same digits as "%d".
    LineBuffer& operator<<(int n) {
        char digits[16];
        text_.append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
        return *this;
    }
    void EndLine() {
        text_ += '\n';
        if (text_.size() >= CHUNK)
            Flush();
    }
    void Flush() {
        if (!text_.empty())
            fwrite(text_.data(), 1, text_.size(), stdout);
        text_.clear();
    }

private:
    static constexpr size_t CHUNK = 64 * 1024;
    tString text_;
};

void WriteList() {
    LineBuffer out;
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        out << s << ":";
        if (!changer.SlotEmpty(s))
            out << changer.GetVolumeLabel(s);
        out.EndLine();
    }
}

void WriteListAll() {
    LineBuffer out;
    for (int d = 0; d < changer.NumDrives(); ++d) {
        out << "D:" << d;
        if (changer.DriveEmpty(d)) {
            out << ":E";
        } else {
            int s = changer.GetDriveSlot(d);
            out << ":F:" << s << ":" << changer.GetVolumeLabel(s);
        }
        out.EndLine();
    }
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        out << "S:" << s;
        if (changer.SlotEmpty(s) || changer.GetSlotDrive(s) >= 0) {
            out << ":E";
        } else {
            out << ":F:" << changer.GetVolumeLabel(s);
        }
        out.EndLine();
    }
}

void WriteListMags() {
    if (changer.NumMagazines() == 0) {
        printf("No magazines are defined\n");
        vlog.Info("  SUCCESS no magazines are defined");
        return;
    }
    for (int m = 0; m < changer.NumMagazines(); ++m) {
        if (changer.MagazineEmpty(m)) {
            // The line stays as scripts parse it; the administrator reads the reason beside it.
            printf("%d:::\n", m);
            fprintf(stderr, "magazine %d is not mounted: %s\n", m,
                    changer.magazine[m].not_mounted_reason.c_str());
        } else {
            printf("%d:%d:%d:%s\n", m, changer.GetMagazineSlots(m), changer.GetMagazineStartSlot(m),
                   changer.GetMagazineMountpoint(m));
        }
    }
    vlog.Info("  SUCCESS listing magazine info to stdout");
}

// The failure status of a command, or 0 when it succeeded.
int DoLoad() {
    vlog.Debug("==== preforming LOAD command");
    if (changer.LoadDrive(cmdl.drive, cmdl.slot) != 0) {
        fprintf(stderr, "%s\n", changer.GetErrorMsg());
        vlog.Error("  ERROR loading slot %d into drive %d", cmdl.slot, cmdl.drive);
        return 1;
    }
    vlog.Info("  SUCCESS loading slot %d into drive %d", cmdl.slot, cmdl.drive);
    return 0;
}

int DoUnload() {
    vlog.Debug("==== preforming UNLOAD command");
    if (changer.UnloadDrive(cmdl.drive) != 0) {
        fprintf(stderr, "%s\n", changer.GetErrorMsg());
        vlog.Error("  ERROR unloading slot %d from drive %d", cmdl.slot, cmdl.drive);
        return 1;
    }
    vlog.Info("  SUCCESS unloading slot %d from drive %d", cmdl.slot, cmdl.drive);
    return 0;
}

int DoCreateVolumes() {
    vlog.Debug("==== preforming CREATEVOLS command");
    if (changer.CreateVolumes(cmdl.mag_bay, cmdl.count, cmdl.slot, cmdl.label_prefix.c_str()) !=
        0) {
        fprintf(stderr, "%s\n", changer.GetErrorMsg());
        vlog.Error("  ERROR: %s", changer.GetErrorMsg());
        return -1;
    }
    printf("Created %d volume files on magazine %d\n", cmdl.count, cmdl.mag_bay);
    vlog.Info("  SUCCESS");
    return 0;
}

int Dispatch() {
    switch (cmdl.command) {
        case CMD_LIST:
            vlog.Debug("==== preforming LIST command");
            WriteList();
            vlog.Info("  SUCCESS sent list to stdout");
            return 0;
        case CMD_SLOTS:
            vlog.Debug("==== preforming SLOTS command");
            printf("%d\n", changer.NumSlots());
            vlog.Info("  SUCCESS reporting %d slots", changer.NumSlots());
            return 0;
        case CMD_LOAD:
            return DoLoad();
        case CMD_UNLOAD:
            return DoUnload();
        case CMD_LOADED: {
            vlog.Debug("==== preforming LOADED command");
            int s = changer.GetDriveSlot(cmdl.drive);
            if (s < 0)
                s = 0;
            printf("%d\n", s);
            vlog.Info("  SUCCESS reporting drive %d loaded from slot %d", cmdl.drive, s);
            return 0;
        }
        case CMD_LISTALL:
            vlog.Debug("==== preforming LISTALL command");
            WriteListAll();
            vlog.Info("  SUCCESS sent listall to stdout");
            return 0;
        case CMD_LISTMAGS:
            vlog.Debug("==== preforming LISTMAGS command");
            WriteListMags();
            return 0;
        case CMD_CREATEVOLS:
            return DoCreateVolumes();
        default:
            vlog.Debug("==== preforming REFRESH command");
            return 0;
    }
}

// Rounds of commands that other runs recorded meanwhile that a follow-up sends before it lets go;
// what is still left then waits for the next run that gets the console.
const int FOLLOW_UP_ROUNDS = 3;

// True when some slot holds a volume whose label Bacula takes for a barcode. Without one the
// director answers "update slots" with "No Volumes found to label, or no barcodes." and changes
// nothing, however often it is asked.
bool PresentsBarcodes() {
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        if (!changer.SlotEmpty(s) && tIsVolumeName(changer.GetVolumeLabel(s)))
            return true;
    }
    return false;
}

// What this run itself has to tell Bacula. With no barcode left in the changer, update slots
// would leave every departed volume InChanger in its old slot, so those volumes are named one
// by one instead.
PendingFollowUp OwnFollowUp() {
    PendingFollowUp own;
    own.update = cmdl.force || changer.NeedsUpdate();
    if (changer.NeedsLabel())
        own.label_pools.push_back(conf.def_pool);
    if (!changer.departed.empty() && !PresentsBarcodes()) {
        own.out_labels = changer.departed;
        own.update = cmdl.force;
    }
    return own;
}

// The labels of out that no slot holds now: a volume recorded as departed may have come back
// with its disk since.
tStringArray StillAway(const tStringArray& out) {
    std::unordered_set<tString> present;
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        if (!changer.SlotEmpty(s))
            present.insert(changer.GetVolumeLabel(s));
    }
    tStringArray away;
    for (const tString& label : out) {
        if (!present.count(label))
            away.push_back(label);
    }
    return away;
}

// Sends the commands of todo, each through its own console; the ones that did not get through
// and are worth sending again. Volumes go out of the changer first, so that an update slots
// after them has the last word on the slots.
PendingFollowUp SendFollowUp(const PendingFollowUp& todo) {
    PendingFollowUp failed;
    tStringArray away = todo.out_labels.empty() ? tStringArray() : StillAway(todo.out_labels);
    if (!away.empty())
        failed.out_labels = SendOutOfChanger(away);
    if (todo.update && !SendUpdateSlots() && PresentsBarcodes())
        failed.update = true;
    for (const tString& pool : todo.label_pools) {
        if (!SendLabelBarcodes(pool))
            failed.label_pools.push_back(pool);
    }
    return failed;
}

// Takes the commands that runs which found the console busy left in the work directory. The record
// is removed before they are sent, so that a run which adds to it meanwhile is not sent twice.
PendingFollowUp TakePending() {
    PendingFollowUp p = ReadPending();
    if (!p.empty()) {
        vlog.Info("sending the console commands that another run recorded");
        WritePending(PendingFollowUp());
    }
    return p;
}

// Runs the console commands with the command mutex handed over, then the ones other runs
// recorded meanwhile, then releases both mutexes. Returns what did not reach Bacula.
PendingFollowUp RunConsoleCommands(void* cmd_mutex, void* con_mutex, PendingFollowUp todo) {
    PendingFollowUp left;
    bool relocked = true;
    for (int round = 0; !todo.empty(); ++round) {
        // The console makes the storage daemon run this program again; those runs need the mutex.
        UnlockMutex(cmd_mutex);
        left.Merge(SendFollowUp(todo));
        relocked = LockMutex(cmd_mutex, CMD_MUTEX_WAIT) == 0;
        if (!relocked)
            break;
        todo = round + 1 < FOLLOW_UP_ROUNDS ? TakePending() : PendingFollowUp();
    }
    // Without the command mutex the record cannot be touched; the failures are logged already.
    if (relocked && !left.empty()) {
        left.Merge(ReadPending());
        WritePending(left);
    }
    ReleaseMutex(CONSOLE_MUTEX, con_mutex);
    if (relocked) {
        ReleaseMutex(CMD_MUTEX, cmd_mutex);
    } else {
        mymutex_close(cmd_mutex);
    }
    return left;
}

// The Autochanger API commands are run by the storage daemon while it holds its lock on the
// changer. A console command sent from inside such a run makes the director ask the storage
// daemon about the changer, which waits on that same lock until the console gives up.
bool RunUnderChangerLock() {
    return cmdl.command <= CMD_LISTALL;
}

// Tells the administrator who ran the command which of its console commands are still owed to
// Bacula; the storage daemon's runs stay silent on standard error.
void TellOperator(const char* why, const PendingFollowUp& owed) {
    if (RunUnderChangerLock() || owed.empty())
        return;
    fprintf(stderr, "WARNING! %s; trovadex sends them later. To send them now, run in bconsole:\n",
            why);
    if (owed.update)
        fprintf(stderr, "  %s\n", UpdateSlotsCommand().c_str());
    for (const tString& pool : owed.label_pools)
        fprintf(stderr, "  %s\n", LabelBarcodesCommand(pool).c_str());
    for (const tString& label : owed.out_labels)
        fprintf(stderr, "  %s\n", OutOfChangerCommand(label).c_str());
}

// Leaves this run's commands for the run whose follow-up holds the console, or the next one.
void DeferFollowUp(const PendingFollowUp& own) {
    PendingFollowUp p = ReadPending();
    p.Merge(own);
    WritePending(p);
    TellOperator("the console is busy with another run's commands, so these wait", own);
}

// Makes this process a detached child: its own session, the standard streams on /dev/null (the
// storage daemon reads the run's output until every writer has closed it), no other inherited
// descriptor but the log's and those that tie the two mutexes to their holder.
void Detach(void* cmd_mutex, void* con_mutex) {
    setsid();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    int log_fd = fileno(vlog.stream());
    int keep[2] = {mymutex_fileno(cmd_mutex), mymutex_fileno(con_mutex)};
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != log_fd && fd != keep[0] && fd != keep[1])
            close(fd);
    }
}

// Hands the console commands to a detached child so that this run can end and the storage
// daemon can release its lock; the child owns both mutexes from here on.
void FollowUpInBackground(void* cmd_mutex, void* con_mutex, const PendingFollowUp& todo) {
    fflush(stdout);
    fflush(stderr);
    // No signal until the parent has let go of the holdings: its handler would release the
    // mutexes that the child now shares with it.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid > 0) {
        MarkHeld(con_mutex, false);
        MarkHeld(cmd_mutex, false);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        int e = errno;
        vlog.Error("ERROR! cannot start background bconsole commands errno=%d", e);
        if (todo.update)
            vlog.Error("WARNING! 'update slots' needed in bconsole");
        if (!todo.label_pools.empty())
            vlog.Error("WARNING! 'label barcodes' needed in bconsole");
        // Still under the command mutex: the next run that gets the console sends them.
        PendingFollowUp p = ReadPending();
        p.Merge(todo);
        WritePending(p);
        ReleaseMutex(CONSOLE_MUTEX, con_mutex);
        ReleaseMutex(CMD_MUTEX, cmd_mutex);
        return;
    }
    if (pid > 0) {
        // Both locks pass to the child, which releases them; this process only closes.
        vlog.Info("bconsole commands continue in background process %d", (int)pid);
        mymutex_close(con_mutex);
        mymutex_close(cmd_mutex);
        return;
    }
    Detach(cmd_mutex, con_mutex);
    mymutex_adopt(con_mutex);
    mymutex_adopt(cmd_mutex);
    RunConsoleCommands(cmd_mutex, con_mutex, todo);
}

// The items of left that this run's own commands own asked for.
tStringArray Common(const tStringArray& own, const tStringArray& left) {
    tStringArray both;
    for (const tString& item : own) {
        if (std::find(left.begin(), left.end(), item) != left.end())
            both.push_back(item);
    }
    return both;
}

// What of this run's own commands is still owed after a follow-up that left these.
PendingFollowUp OwnPart(const PendingFollowUp& own, const PendingFollowUp& left) {
    PendingFollowUp owed;
    owed.update = own.update && left.update;
    owed.label_pools = Common(own.label_pools, left.label_pools);
    owed.out_labels = Common(own.out_labels, left.out_labels);
    return owed;
}

// The console follow-up; ends the run's use of both mutexes and returns the exit status.
int ConsoleFollowUp(void* cmd_mutex) {
    void* con_mutex = CreateMutex(CONSOLE_MUTEX);
    if (con_mutex == nullptr) {
        ReleaseMutex(CMD_MUTEX, cmd_mutex);
        return 1;
    }
    PendingFollowUp own = OwnFollowUp();
    if (LockMutex(con_mutex, 0) != 0) {
        vlog.Info("invoked from bconsole - skipping further bconsole commands");
        // The storage daemon's runs on behalf of a follow-up find nothing to send; an independent
        // run's commands wait for the holder, which sends them before it lets go.
        if (!own.empty())
            DeferFollowUp(own);
        mymutex_close(con_mutex);
        ReleaseMutex(CMD_MUTEX, cmd_mutex);
        return 0;
    }
    PendingFollowUp todo = TakePending();
    todo.Merge(own);
    if (!todo.empty() && RunUnderChangerLock()) {
        FollowUpInBackground(cmd_mutex, con_mutex, todo);
        return 0;
    }
    PendingFollowUp left = RunConsoleCommands(cmd_mutex, con_mutex, todo);
    TellOperator("these console commands did not reach Bacula", OwnPart(own, left));
    return 0;
}

int CommonEnding(void* cmd_mutex) {
    if (!conf.bconsole.empty())
        return ConsoleFollowUp(cmd_mutex);
    if (changer.NeedsUpdate()) {
        vlog.Error("WARNING! 'update slots' needed in bconsole pid=%d", (int)getpid());
    }
    if (changer.NeedsLabel()) {
        vlog.Error("WARNING! 'label barcodes' needed in bconsole pid=%d", (int)getpid());
    }
    ReleaseMutex(CMD_MUTEX, cmd_mutex);
    return 0;
}

int ExecuteCommand() {
    InstallSignalHandlers();
    void* cmd_mutex = CreateMutex(CMD_MUTEX);
    if (cmd_mutex == nullptr)
        return 1;
    if (LockMutex(cmd_mutex, CMD_MUTEX_WAIT) != 0) {
        int e = errno;
        vlog.Error("ERROR! failed to lock named mutex errno=%d", e);
        fprintf(stderr, "ERROR! failed to lock named mutex errno=%d\n", e);
        mymutex_close(cmd_mutex);
        return 1;
    }
    if (changer.Initialize() != 0) {
        vlog.Error("%s", changer.GetErrorMsg());
        fprintf(stderr, "%s\n", changer.GetErrorMsg());
        ReleaseMutex(CMD_MUTEX, cmd_mutex);
        return 1;
    }
    int rc = Dispatch();
    if (rc == 0)
        return CommonEnding(cmd_mutex);
    // The command failed, but a slot map change found by the initialisation must still reach
    // Bacula: the new assignment is saved already, so no later run would notice it again.
    if (changer.NeedsUpdate()) {
        CommonEnding(cmd_mutex);
    } else {
        ReleaseMutex(CMD_MUTEX, cmd_mutex);
    }
    return rc;
}

}  // namespace

// Opens /dev/null on any of the standard descriptors that the caller left closed, so that no file
// the run opens (the log, a mutex's lock file) can take their place and receive its output.
void OpenStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return;
    }
}

int trovadex_main(int argc, char** argv) {
    OpenStandardDescriptors();
    bool done = false;
    int rc = StartUp(argc, argv, done);
    if (done)
        return rc;
    return CheckOutput(ExecuteCommand());
}
