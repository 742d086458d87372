// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's two costs: how long a disk takes from its mount (or unmount) to the console
// command that tells Bacula (goal: under 2 s), and what the watch uses while nothing changes
// (goal: nothing: no CPU time, no wake-up). In a mount namespace of its own it starts
// `trovadex CONF watch` on a changer whose one magazine is an empty mount point, bind mounts a
// prepared directory of volumes there and unmounts it again, some cycles long, timing each step
// to the console stand-in's call; then it leaves the watch alone and reads its CPU time and
// context switches from /proc. Needs root. bench/run.sh --watch builds and runs it.
//   trovadex_watch_bench --trovadex PATH [--cycles N] [--volumes N] [--idle-sec S] [--keep]
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

struct Options {
    std::string trovadex;
    int cycles = 10;
    int volumes = 100;
    int idle_sec = 5;
    bool keep = false;
};

// What /proc says a process has used so far.
struct Usage {
    double cpu_ms = 0;          // user and system time
    long context_switches = 0;  // voluntary and involuntary: each wake-up is one
};

using benchutil::Die;
using benchutil::MakeDir;
using benchutil::NowMs;
using benchutil::RemoveTree;
using benchutil::WriteText;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// utime and stime are fields 14 and 15 of /proc/PID/stat, counted after the command's name,
// which may hold blanks and brackets.
Usage ReadUsage(pid_t pid) {
    Usage u;
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = ReadText(proc + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        Die("cannot read " + proc + "/stat");
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14)
            ticks += atol(field.c_str());
    }
    u.cpu_ms = ticks * 1000.0 / sysconf(_SC_CLK_TCK);
    std::istringstream status(ReadText(proc + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos)
            u.context_switches += atol(line.c_str() + line.find(':') + 1);
    }
    return u;
}

// The changer of the benchmark: one magazine, an empty directory on which the disk is mounted.
struct Bench {
    std::string top;
    std::string magazine;
    std::string disk;   // the prepared directory of volumes
    std::string calls;  // the console stand-in leaves one file per call here
    std::string config;
    pid_t watch = -1;
};

// The console stand-in answers as the director does and leaves calls/N once it has read its
// command; a second magazine keeps a volume in the changer, so that every change is told by
// update slots.
Bench MakeBench(const Options& opt) {
    Bench b;
    char tmpl[] = "/tmp/trovadex-watch-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        Die(std::string("mkdtemp: ") + strerror(errno));
    b.top = tmpl;
    b.magazine = b.top + "/disk";
    b.disk = b.top + "/prepared";
    b.calls = b.top + "/calls";
    MakeDir(b.magazine);
    MakeDir(b.disk);
    MakeDir(b.calls);
    MakeDir(b.top + "/fixed");
    WriteText(b.top + "/fixed/F0001", "");
    char name[32];
    for (int v = 0; v < opt.volumes; ++v) {
        snprintf(name, sizeof(name), "/A%05d", v);
        WriteText(b.disk + name, "");
    }
    std::string console = b.top + "/bconsole";
    WriteText(console,
              "#!/bin/sh\ncat >/dev/null\n"
              "echo 'Catalog record for Volume \"F0001\" is up to date.'\n"
              "n=1; while [ -e '" +
                  b.calls + "'/$n ]; do n=$((n+1)); done; : > '" + b.calls + "'/$n\n",
              0755);
    b.config = b.top + "/trovadex.conf";
    WriteText(b.config, "magazine = " + b.top + "/fixed\nmagazine = " + b.magazine +
                            "\nwork dir = " + b.top + "/work\nlogfile = " + b.top +
                            "/trovadex.log\nlog level = 5\nuser = root\ngroup = root\n"
                            "bconsole = " +
                            console + "\n");
    return b;
}

int Calls(const Bench& b) {
    int n = 0;
    struct stat st;
    while (stat((b.calls + "/" + std::to_string(n + 1)).c_str(), &st) == 0)
        ++n;
    return n;
}

// Waits up to 20 s, polling every millisecond, until the stand-in has been called n times;
// the milliseconds from start to that moment.
double WaitForCall(const Bench& b, int n, double start) {
    while (NowMs() - start < 20000) {
        if (Calls(b) >= n)
            return NowMs() - start;
        usleep(1000);
    }
    Die("no console call " + std::to_string(n) + " within 20 s; see " + b.top + "/trovadex.log");
    return 0;
}

void StartWatch(const Options& opt, Bench& b) {
    b.watch = fork();
    if (b.watch == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execl(opt.trovadex.c_str(), opt.trovadex.c_str(), b.config.c_str(), "watch",
              (char*)nullptr);
        _exit(127);
    }
    // Its first refresh sends update slots for the fixed magazine.
    WaitForCall(b, 1, NowMs());
}

// Returns once the watch has been quiet for 300 ms, judged by its context switches.
void WaitQuiet(const Bench& b) {
    long last = -1;
    for (int quiet = 0; quiet < 3;) {
        usleep(100 * 1000);
        long now = ReadUsage(b.watch).context_switches;
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Report(const char* what, const std::vector<double>& ms) {
    printf("%-30s median %7.1f ms, max %7.1f ms over %zu  (goal: under 2000 ms)\n", what,
           Median(ms), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), ms.size());
}

Options ParseOptions(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                Die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--trovadex")
            opt.trovadex = next();
        else if (a == "--cycles")
            opt.cycles = atoi(next().c_str());
        else if (a == "--volumes")
            opt.volumes = atoi(next().c_str());
        else if (a == "--idle-sec")
            opt.idle_sec = atoi(next().c_str());
        else if (a == "--keep")
            opt.keep = true;
        else
            Die("unknown option " + a);
    }
    if (opt.trovadex.empty())
        Die("usage: trovadex_watch_bench --trovadex PATH [--cycles N] [--volumes N] "
            "[--idle-sec S] [--keep]");
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    benchutil::program_name = "watch bench";
    Options opt = ParseOptions(argc, argv);
    if (geteuid() != 0)
        Die("needs root, to mount in a namespace of its own");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        Die(std::string("cannot make a mount namespace of its own: ") + strerror(errno));
    Bench b = MakeBench(opt);
    StartWatch(opt, b);
    WaitQuiet(b);

    Usage idle_start = ReadUsage(b.watch);
    sleep(opt.idle_sec);
    Usage idle_end = ReadUsage(b.watch);

    std::vector<double> mounted, unmounted;
    Usage busy_start = ReadUsage(b.watch);
    for (int cycle = 0; cycle < opt.cycles; ++cycle) {
        int calls = Calls(b);
        double start = NowMs();
        if (mount(b.disk.c_str(), b.magazine.c_str(), nullptr, MS_BIND, nullptr) != 0)
            Die(std::string("bind mount: ") + strerror(errno));
        mounted.push_back(WaitForCall(b, calls + 1, start));
        WaitQuiet(b);
        start = NowMs();
        if (umount2(b.magazine.c_str(), 0) != 0)
            Die(std::string("unmount: ") + strerror(errno));
        unmounted.push_back(WaitForCall(b, calls + 2, start));
        WaitQuiet(b);
    }
    Usage busy_end = ReadUsage(b.watch);

    kill(b.watch, SIGTERM);
    int status = 0;
    waitpid(b.watch, &status, 0);

    printf("watch of a changer of 2 magazines, the disk holding %d volumes\n", opt.volumes);
    Report("mount to console call", mounted);
    Report("unmount to console call", unmounted);
    printf("%-30s %.1f ms CPU, %ld context switches in %d s  (goal: none)\n", "idle",
           idle_end.cpu_ms - idle_start.cpu_ms,
           idle_end.context_switches - idle_start.context_switches, opt.idle_sec);
    int changes = 2 * opt.cycles;
    printf("%-30s %.1f ms CPU of the watch per change, over %d changes (the console not counted)\n",
           "per change", changes ? (busy_end.cpu_ms - busy_start.cpu_ms) / changes : 0, changes);
    printf("%-30s %s\n", "end on SIGTERM",
           WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "status 0" : "FAILED");
    if (opt.keep)
        printf("kept %s\n", b.top.c_str());
    else
        RemoveTree(b.top);
    return 0;
}
