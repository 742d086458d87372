// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "changerconfig.h"
#include "changerlock.h"
#include "diskchanger.h"
#include "execute.h"
#include "failure.h"
#include "loghandler.h"
#include "runlocks.h"
#include "util.h"
#include "uuidlookup.h"

namespace {

// Quiet time after a notice before the watch acts, so that the several notices of one mount, or
// of a batch of volume files, make one refresh; the wait for quiet never lasts longer than
// SETTLE_MAX_MS.
const int SETTLE_MS = 200;
const int SETTLE_MAX_MS = 1000;
// Seconds after a failed refresh before the watch tries again, unless a change comes first.
const int RETRY_SEC = 10;

// What a magazine directory's notices are for: entries that come or go are volumes (or an old
// layout's files), and the directory itself may go, move, change its modes or be unmounted.
const uint32_t CONTENT_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
// On the way to a magazine that is not there, or to a magazine given by its directory: the
// next directory of the path may be made, removed or renamed.
const uint32_t PATH_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR;
const uint32_t ENTRY_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The write end of the signal pipe, for the handler; -1 while there is none.
volatile sig_atomic_t signal_pipe_fd = -1;
volatile sig_atomic_t ending_signal = 0;

extern "C" void OnEndingSignal(int sig) {
    int saved = errno;
    ending_signal = sig;
    if (signal_pipe_fd >= 0) {
        char byte = 0;
        ssize_t ignored = write(signal_pipe_fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// A pipe that becomes readable when an ending signal arrives, so that the wait for notices sees
// the signal however it falls. A run ends at once on these signals; the watch finishes what it
// is doing, then ends with status 0.
class SignalPipe {
public:
    SignalPipe() = default;
    ~SignalPipe() { signal_pipe_fd = -1; }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Makes the pipe and installs the handlers: 0, or the errno value.
    Errno Open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return errno;
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        signal_pipe_fd = fds[1];
        struct sigaction sa {};
        sa.sa_handler = OnEndingSignal;
        sigfillset(&sa.sa_mask);
        // No SA_RESTART: a refresh waiting for the command lock gives up, and the watch ends.
        sa.sa_flags = 0;
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            sigaction(sig, &sa, nullptr);
        return 0;
    }
    int fd() const { return read_.get(); }

private:
    UniqueFd read_;
    UniqueFd write_;
};

long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// What the watch sees of one magazine without listing it: its directory, which directory of
// which file system that is, and whether the watch's user may write there.
struct MagazineLook {
    std::string dir;  // empty while the magazine is not there
    dev_t dev = 0;
    ino_t ino = 0;
    bool writable = false;

    bool SamePlace(const MagazineLook& o) const {
        return dir == o.dir && dev == o.dev && ino == o.ino;
    }
    bool operator==(const MagazineLook& o) const { return SamePlace(o) && writable == o.writable; }
};

MagazineLook Look(const std::string& configured) {
    MagazineLook look;
    std::string dir;
    MagazineDirectory(configured, dir);
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return look;
    look.dir = dir;
    look.dev = st.st_dev;
    look.ino = st.st_ino;
    look.writable = access(dir.c_str(), W_OK) == 0;
    return look;
}

// Logs, at the level of the changer's notices, how magazine mag changed from before to now;
// false when it did not.
bool LogChange(int mag, const std::string& configured, const MagazineLook& before,
               const MagazineLook& now) {
    if (before == now)
        return false;
    const char* name = configured.c_str();
    if (now.dir.empty()) {
        vlog.Notice("watch: magazine %d (%s) disappeared", mag, name);
    } else if (before.dir.empty()) {
        vlog.Notice("watch: magazine %d (%s) appeared at %s", mag, name, now.dir.c_str());
    } else if (!before.SamePlace(now)) {
        vlog.Notice("watch: magazine %d (%s) is another directory now, at %s", mag, name,
                    now.dir.c_str());
    } else {
        vlog.Notice("watch: magazine %d (%s) is %s now", mag, name,
                    now.writable ? "writable" : "not writable");
    }
    return true;
}

// The directories from the root down to path (made absolute from the working directory), with
// the empty and "." components left out.
std::vector<std::string> PathComponents(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) != nullptr)
            full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    std::string part;
    for (size_t pos = 0; NextPathComponent(full, pos, part);)
        parts.push_back(part);
    return parts;
}

// The nearest directory above path that exists now ("/" at worst).
std::string NearestExistingParent(const std::string& path) {
    std::vector<std::string> parts = PathComponents(path);
    for (size_t n = parts.size(); n-- > 0;) {
        std::string dir;
        for (size_t i = 0; i < n; ++i)
            dir += "/" + parts[i];
        if (dir.empty())
            return "/";
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return dir;
    }
    return "/";
}

// What the notices since the last look said about volumes.
struct Notices {
    bool overflow = false;  // the kernel dropped notices: every magazine may have changed
    std::set<int> volumes;  // magazines whose entries came or went
};

// The inotify watches on the magazines' directories and on the nearest directory above each
// magazine that is given by its directory.
class DirWatches {
public:
    // 0, or the errno value.
    Errno Open() {
        fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        return fd_.valid() ? 0 : errno;
    }
    int fd() const { return fd_.get(); }

    // Watches what shows each magazine come, go or change its volumes, as looks (in the order of
    // configured) found them; drops the watches no longer needed. A directory that cannot be
    // watched is logged and the watch goes on without it.
    void Arm(const std::vector<std::string>& configured, const std::vector<MagazineLook>& looks) {
        std::map<int, std::vector<int>> contents;
        std::set<int> used;
        for (size_t m = 0; m < configured.size(); ++m) {
            if (!looks[m].dir.empty()) {
                int wd = Add(looks[m].dir, CONTENT_EVENTS);
                if (wd >= 0) {
                    contents[wd].push_back((int)m);
                    used.insert(wd);
                }
            }
            if (!IsUuidMagazine(configured[m])) {
                int wd = Add(NearestExistingParent(configured[m]), PATH_EVENTS);
                if (wd >= 0)
                    used.insert(wd);
            }
        }
        for (int wd : armed_) {
            if (!used.count(wd))
                inotify_rm_watch(fd_.get(), wd);
        }
        armed_ = used;
        contents_ = contents;
    }

    // Reads every queued notice into notices.
    void Read(Notices& notices) {
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = read(fd_.get(), buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            for (char* p = buf; p < buf + n;) {
                const struct inotify_event* ev = reinterpret_cast<struct inotify_event*>(p);
                Note(*ev, notices);
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
    }

private:
    // The watch descriptor of dir, watched for events (added to what it had), or -1 after
    // logging why not. A directory gone meanwhile is no fault: its parent's notice says so.
    int Add(const std::string& dir, uint32_t events) {
        int wd = inotify_add_watch(fd_.get(), dir.c_str(), events | IN_MASK_ADD);
        if (wd < 0 && errno != ENOENT && errno != ENOTDIR) {
            int e = errno;
            vlog.Error("ERROR! watch: cannot watch directory %s errno=%d", dir.c_str(), e);
        }
        return wd;
    }

    void Note(const struct inotify_event& ev, Notices& notices) const {
        if (ev.mask & IN_Q_OVERFLOW) {
            notices.overflow = true;
            return;
        }
        auto it = contents_.find(ev.wd);
        if (it == contents_.end() || ev.len == 0 || !(ev.mask & ENTRY_EVENTS))
            return;
        notices.volumes.insert(it->second.begin(), it->second.end());
    }

    UniqueFd fd_;
    std::set<int> armed_;
    std::map<int, std::vector<int>> contents_;  // watch descriptor -> magazines it shows
};

// Opens the configured log anew when it is no longer the file the watch writes: logrotate moves
// it away weekly, and a watch runs for longer than that. When it cannot be opened, the failure is
// logged and the watch goes on with the log it has.
void FollowMovedLog(const TrovadexConfig& conf) {
    if (conf.logfile.empty())
        return;
    FILE* old = vlog.stream();
    struct stat open_st, named_st;
    if (fstat(fileno(old), &open_st) == 0 && stat(conf.logfile.c_str(), &named_st) == 0 &&
        open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino)
        return;
    FILE* fs = nullptr;
    Errno e = OpenLogFile(conf.logfile.c_str(), fs);
    if (e != 0) {
        vlog.Error("ERROR! watch: cannot open the log file %s again errno=%d", conf.logfile.c_str(),
                   e);
        return;
    }
    vlog.OpenLog(fs, conf.log_level);
    if (old != stderr)
        fclose(old);
}

// True when every path of the configuration is absolute, so that the watch may leave its
// working directory without changing what they name.
bool AllPathsAbsolute(const TrovadexConfig& conf) {
    for (const std::string& m : conf.magazine) {
        if (!IsUuidMagazine(m) && m[0] != '/')
            return false;
    }
    return conf.work_dir[0] == '/' && (conf.logfile.empty() || conf.logfile[0] == '/');
}

class Watch {
public:
    Watch(const CommandLine& cmdl, const TrovadexConfig& conf, const Command& refresh)
        : conf_(conf), refresh_(cmdl) {
        refresh_.command = &refresh;
        refresh_.force = false;
    }

    // Opens the mount table, the inotify instance and the signal pipe: false after logging why.
    bool Open() {
        Errno e = signals_.Open();
        if (e == 0)
            e = dirs_.Open();
        if (e == 0) {
            mounts_.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            if (!mounts_.valid())
                e = errno;
        }
        if (e != 0) {
            ReportError("ERROR! watch: cannot set up the notices of changes errno=%d", e);
            return false;
        }
        return true;
    }

    // Refreshes at once, then after every change, until an ending signal: the exit status.
    int Run() {
        // A watch started in a magazine's directory would keep its disk from being unmounted.
        if (AllPathsAbsolute(conf_) && chdir("/") != 0)
            vlog.Error("ERROR! watch: cannot change to the root directory errno=%d", errno);
        vlog.Notice("watch: watching %d magazines for changes", (int)conf_.magazine.size());
        looks_ = Rearm();
        bool ok = Refresh();
        while (ending_signal == 0) {
            vlog.Debug("watch: waiting for changes");
            Notices notices;
            bool woke = Wait(ok ? -1 : RETRY_SEC * 1000, notices);
            if (woke)
                Settle(notices);
            if (ending_signal != 0)
                break;
            FollowMovedLog(conf_);
            if (Changed(notices) || !ok)
                ok = Refresh();
        }
        vlog.Notice("watch: ending on signal %d", (int)ending_signal);
        return STATUS_OK;
    }

private:
    // Waits at most timeout_ms (-1: without limit) for a notice or an ending signal, and notes
    // what the notices said; false when nothing came in that time.
    bool Wait(int timeout_ms, Notices& notices) {
        struct pollfd fds[3] = {
            {mounts_.get(), POLLPRI, 0}, {dirs_.fd(), POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
        int n = poll(fds, 3, timeout_ms);
        if (n < 0) {
            int e = errno;
            if (e != EINTR) {
                vlog.Error("ERROR! watch: waiting for changes failed errno=%d", e);
                // Without a wait the loop would spin: look again in a while.
                sleep(1);
            }
            return true;
        }
        // The poll itself takes in the mount table's notice: the next one waits for the next
        // change. Whatever woke the watch, it looks at every magazine again.
        if (fds[1].revents & POLLIN)
            dirs_.Read(notices);
        return n > 0;
    }

    // Goes on collecting notices until none came for SETTLE_MS.
    void Settle(Notices& notices) {
        long long end = NowMs() + SETTLE_MAX_MS;
        while (ending_signal == 0) {
            long long left = end - NowMs();
            if (left <= 0)
                return;
            Notices more;
            if (!Wait((int)(left < SETTLE_MS ? left : SETTLE_MS), more))
                return;
            notices.overflow |= more.overflow;
            notices.volumes.insert(more.volumes.begin(), more.volumes.end());
        }
    }

    std::vector<MagazineLook> LookAll() const {
        std::vector<MagazineLook> looks;
        for (const std::string& m : conf_.magazine)
            looks.push_back(Look(m));
        return looks;
    }

    // Watches the magazines as they are now and looks at them again; the looks. A magazine that
    // came or moved between the look and its watch is watched where it is now.
    std::vector<MagazineLook> Rearm() {
        std::vector<MagazineLook> looks = LookAll();
        for (int round = 0; round < 3; ++round) {
            dirs_.Arm(conf_.magazine, looks);
            std::vector<MagazineLook> again = LookAll();
            bool same = true;
            for (size_t m = 0; m < looks.size(); ++m)
                same = same && looks[m].SamePlace(again[m]);
            looks = again;
            if (same)
                break;
        }
        return looks;
    }

    // Whether a magazine changed since the last look, as the notices and a new look show;
    // each change is logged.
    bool Changed(const Notices& notices) {
        std::vector<MagazineLook> now = Rearm();
        bool changed = false;
        for (size_t m = 0; m < now.size(); ++m) {
            const std::string& name = conf_.magazine[m];
            if (LogChange((int)m, name, looks_[m], now[m])) {
                changed = true;
            } else if (!now[m].dir.empty() && (notices.overflow || notices.volumes.count((int)m))) {
                vlog.Notice("watch: volumes came or went on magazine %d (%s)", (int)m,
                            name.c_str());
                changed = true;
            }
        }
        looks_ = now;
        return changed;
    }

    // Does what `refresh` does, on a changer rebuilt from disk: true when it worked.
    bool Refresh() {
        DiskChanger changer(conf_);
        RunContext run{refresh_, conf_, changer};
        if (ExecuteCommand(run) == STATUS_OK)
            return true;
        if (ending_signal == 0) {
            vlog.Error(
                "ERROR! watch: the refresh failed; trying again in %d seconds or at the "
                "next change",
                RETRY_SEC);
        }
        return false;
    }

    const TrovadexConfig& conf_;
    CommandLine refresh_;  // the watch's command line, asking for a refresh
    SignalPipe signals_;
    DirWatches dirs_;
    UniqueFd mounts_;
    std::vector<MagazineLook> looks_;
};

}  // namespace

int RunWatch(const CommandLine& cmdl, const TrovadexConfig& conf, const Command& refresh) {
    ChangerLock watch_lock = OpenRunLock(WATCH_LOCK_FILE, conf);
    if (!watch_lock.IsOpen())
        return STATUS_FAILED;
    Errno e = watch_lock.Lock(0);
    if (e != 0) {
        std::string lock = conf.work_dir + "/" + WATCH_LOCK_FILE;
        if (e == EAGAIN)
            ReportError("ERROR! another watch of this changer is running: it holds %s",
                        lock.c_str());
        else
            ReportError("ERROR! cannot lock %s errno=%d", lock.c_str(), e);
        return STATUS_FAILED;
    }
    Watch watch(cmdl, conf, refresh);
    if (!watch.Open())
        return STATUS_FAILED;
    return watch.Run();
}
