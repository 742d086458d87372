// SPDX-License-Identifier: GPL-3.0-or-later
// Runs trovadex the way the storage daemon does, one process per request, on changers of 100,
// 10,000 and 100,000 volumes spread over 1, 10 and 100 magazines, and each time also runs a plain
// scan of the same magazines (baseline_scan). Prints the median wall time and peak memory of both
// with their ratio, how the time grows, a short start-up comparison against an empty program, and
// writes every cell as CSV. bench/run.sh builds the programs and runs this.
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"

extern char** environ;

namespace {

struct Options {
    std::string trovadex;
    std::string baseline;
    std::string empty;
    std::string csv = "bench-results.csv";
    std::string dir;
    double runs_scale = 1.0;
    bool keep = false;
    bool startup_only = false;
};

// One measured run of a program.
struct Sample {
    double ms = 0;
    long rss_kib = 0;
};

// One cell of the table: a command on one changer, trovadex beside the baseline.
struct Cell {
    int volumes = 0;
    int magazines = 0;
    std::string command;
    int runs = 0;
    Sample trovadex;
    Sample baseline;
    double Ratio() const { return baseline.ms > 0 ? trovadex.ms / baseline.ms : 0; }
};

// A changer built for the benchmark: its configuration file and its magazine directories.
struct Changer {
    std::string top;
    std::string config;
    std::vector<std::string> magazines;
    std::string errors;  // the children's standard error, for a failed run
};

const int VOLUMES[] = {100, 10000, 100000};
const int MAGAZINES[] = {1, 10, 100};
const char* const COMMANDS[] = {"slots", "list", "listall", "load+unload", "refresh"};

using benchutil::Die;
using benchutil::MakeDir;
using benchutil::NowMs;
using benchutil::RemoveTree;
using benchutil::WriteText;

// Runs argv with standard output to out_path and standard error appended to err_path; the wall
// time from spawn to reaping and the child's peak resident set. A failed run ends the benchmark.
Sample Run(const std::vector<std::string>& args, const std::string& out_path,
           const std::string& err_path) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    double start = NowMs();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        Die("cannot start " + args[0] + ": " + strerror(rc));
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR)
            Die(std::string("wait4: ") + strerror(errno));
    }
    Sample s;
    s.ms = NowMs() - start;
    s.rss_kib = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const std::string& a : args)
            cmd += " " + a;
        Die("run failed (status " + std::to_string(status) + "):" + cmd + "; see " + err_path);
    }
    return s;
}

Sample Run(const std::vector<std::string>& args, const std::string& err_path) {
    return Run(args, "/dev/null", err_path);
}

// The user the runs switch to: this one, so that a benchmark started by root keeps its rights.
std::string CurrentUser() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// Volume files are created empty: the scan only looks at names, types and permissions.
Changer MakeChanger(const std::string& top, int volumes, int magazines) {
    Changer chg;
    chg.top = top;
    MakeDir(top);
    std::string config = "work dir = " + top + "/work\nlogfile = " + top +
                         "/trovadex.log\nbconsole = \"\"\nuser = " + CurrentUser() + "\n";
    int per_mag = volumes / magazines;
    char name[64];
    for (int m = 0; m < magazines; ++m) {
        std::string dir = top + "/mag" + std::to_string(m);
        MakeDir(dir);
        for (int v = 0; v < per_mag; ++v) {
            snprintf(name, sizeof(name), "/TRV%03d_%06d", m, v);
            int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || close(fd) != 0)
                Die("cannot create a volume in " + dir);
        }
        chg.magazines.push_back(dir);
        config += "magazine = " + dir + "\n";
    }
    chg.config = top + "/trovadex.conf";
    chg.errors = top + "/stderr.log";
    WriteText(chg.config, config);
    return chg;
}

std::vector<std::string> TrovadexArgs(const Options& opt, const Changer& chg,
                                      const std::vector<std::string>& words) {
    std::vector<std::string> args = {opt.trovadex, chg.config};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// One run of the command; load+unload is two runs, timed together, with the larger peak.
Sample RunCommand(const Options& opt, const Changer& chg, const std::string& command) {
    if (command != "load+unload")
        return Run(TrovadexArgs(opt, chg, {command}), chg.errors);
    Sample load = Run(TrovadexArgs(opt, chg, {"load", "1", "/dev/null", "0"}), chg.errors);
    Sample unload = Run(TrovadexArgs(opt, chg, {"unload", "1", "/dev/null", "0"}), chg.errors);
    return Sample{load.ms + unload.ms, std::max(load.rss_kib, unload.rss_kib)};
}

// The scan for the same number of processes as the command.
Sample RunBaseline(const Options& opt, const Changer& chg, const std::string& command) {
    std::vector<std::string> args = {opt.baseline};
    args.insert(args.end(), chg.magazines.begin(), chg.magazines.end());
    Sample s = Run(args, chg.errors);
    if (command == "load+unload") {
        Sample again = Run(args, chg.errors);
        s = Sample{s.ms + again.ms, std::max(s.rss_kib, again.rss_kib)};
    }
    return s;
}

Sample Median(std::vector<Sample> v) {
    std::vector<double> ms;
    long rss = 0;
    for (const Sample& s : v) {
        ms.push_back(s.ms);
        rss = std::max(rss, s.rss_kib);
    }
    std::sort(ms.begin(), ms.end());
    // The peak is the largest seen; it hardly varies between runs.
    return Sample{ms[ms.size() / 2], rss};
}

// Runs before the measured ones settle the slot assignment and fill the caches. The numbers of
// runs keep the whole benchmark to a few minutes: a run on 100,000 volumes takes most of a second.
int RunsFor(const Options& opt, int volumes) {
    int runs = volumes >= 100000 ? 5 : volumes >= 10000 ? 9 : 21;
    runs = (int)(runs * opt.runs_scale);
    return std::max(1, runs | 1);
}

// Checks that list reports every volume: a changer set up wrong would be measured doing nothing.
void CheckListing(const Options& opt, const Changer& chg, int volumes) {
    std::string out = chg.top + "/list.out";
    Run(TrovadexArgs(opt, chg, {"list"}), out, chg.errors);
    FILE* fs = fopen(out.c_str(), "r");
    if (!fs)
        Die("cannot read " + out);
    int full = 0;
    char line[256];
    while (fgets(line, sizeof(line), fs)) {
        const char* colon = strchr(line, ':');
        if (colon && colon[1] != '\n' && colon[1] != '\0')
            ++full;
    }
    fclose(fs);
    if (full != volumes)
        Die("list of " + chg.config + " shows " + std::to_string(full) + " volumes, expected " +
            std::to_string(volumes));
}

std::vector<Cell> MeasureChanger(const Options& opt, const Changer& chg, int volumes,
                                 int magazines) {
    for (const char* command : COMMANDS) {
        RunCommand(opt, chg, command);
        RunBaseline(opt, chg, command);
    }
    CheckListing(opt, chg, volumes);
    int runs = RunsFor(opt, volumes);
    std::map<std::string, std::vector<Sample>> trov, base;
    for (int r = 0; r < runs; ++r) {
        for (const char* command : COMMANDS) {
            // Alternating which goes first evens out what one run leaves the next.
            if (r % 2 == 0) {
                trov[command].push_back(RunCommand(opt, chg, command));
                base[command].push_back(RunBaseline(opt, chg, command));
            } else {
                base[command].push_back(RunBaseline(opt, chg, command));
                trov[command].push_back(RunCommand(opt, chg, command));
            }
        }
    }
    std::vector<Cell> cells;
    for (const char* command : COMMANDS) {
        Cell c;
        c.volumes = volumes;
        c.magazines = magazines;
        c.command = command;
        c.runs = runs;
        c.trovadex = Median(trov[command]);
        c.baseline = Median(base[command]);
        cells.push_back(c);
    }
    return cells;
}

// slots on two magazines of two volumes each against an empty program, many short runs.
Cell MeasureStartUp(const Options& opt, const std::string& top) {
    Changer chg = MakeChanger(top, 4, 2);
    int runs = std::max(21, (int)(201 * opt.runs_scale) | 1);
    std::vector<Sample> trov, empty;
    for (int r = 0; r < 5; ++r) {
        RunCommand(opt, chg, "slots");
        Run({opt.empty}, chg.errors);
    }
    for (int r = 0; r < runs; ++r) {
        trov.push_back(RunCommand(opt, chg, "slots"));
        empty.push_back(Run({opt.empty}, chg.errors));
    }
    Cell c;
    c.volumes = 4;
    c.magazines = 2;
    c.command = "slots (start-up)";
    c.runs = runs;
    c.trovadex = Median(trov);
    c.baseline = Median(empty);
    return c;
}

double MiB(long kib) {
    return kib / 1024.0;
}

void PrintTable(const std::vector<Cell>& cells) {
    printf("\n%8s %5s  %-12s %12s %12s %7s %10s %10s\n", "volumes", "mags", "command",
           "trovadex ms", "baseline ms", "ratio", "trov MiB", "base MiB");
    for (const Cell& c : cells) {
        printf("%8d %5d  %-12s %12.2f %12.2f %6.2fx %10.1f %10.1f\n", c.volumes, c.magazines,
               c.command.c_str(), c.trovadex.ms, c.baseline.ms, c.Ratio(), MiB(c.trovadex.rss_kib),
               MiB(c.baseline.rss_kib));
    }
}

void PrintStartUp(const Cell& startup) {
    printf(
        "\nstart-up: slots on 2 magazines of 2 volumes %.2f ms, empty C++ program %.2f ms: "
        "%.2fx (%d runs each)\n",
        startup.trovadex.ms, startup.baseline.ms, startup.Ratio(), startup.runs);
}

const Cell* Find(const std::vector<Cell>& cells, int volumes, int magazines,
                 const std::string& command) {
    for (const Cell& c : cells) {
        if (c.volumes == volumes && c.magazines == magazines && c.command == command)
            return &c;
    }
    return nullptr;
}

// Growth factors: a step linear in volumes shows about 100x from 100 to 10,000 and 10x from
// 10,000 to 100,000 once the fixed start-up cost is small; the magazine count should hardly
// matter at a given number of volumes.
void PrintGrowth(const std::vector<Cell>& cells) {
    printf("\ngrowth of trovadex time (baseline in brackets)\n");
    printf("%-12s %5s %16s %18s %14s\n", "command", "mags", "100 -> 10,000", "10,000 -> 100,000",
           "us/volume");
    for (const char* command : COMMANDS) {
        for (int m : MAGAZINES) {
            const Cell* a = Find(cells, 100, m, command);
            const Cell* b = Find(cells, 10000, m, command);
            const Cell* c = Find(cells, 100000, m, command);
            if (!a || !b || !c)
                continue;
            printf("%-12s %5d %7.1fx (%5.1fx) %8.1fx (%5.1fx) %7.2f (%4.2f)\n", command, m,
                   b->trovadex.ms / a->trovadex.ms, b->baseline.ms / a->baseline.ms,
                   c->trovadex.ms / b->trovadex.ms, c->baseline.ms / b->baseline.ms,
                   c->trovadex.ms * 1000 / 100000, c->baseline.ms * 1000 / 100000);
        }
    }
    printf("\n%-12s %8s %14s %14s\n", "command", "volumes", "1 -> 10 mags", "1 -> 100 mags");
    for (const char* command : COMMANDS) {
        for (int v : VOLUMES) {
            const Cell* a = Find(cells, v, 1, command);
            const Cell* b = Find(cells, v, 10, command);
            const Cell* c = Find(cells, v, 100, command);
            if (!a || !b || !c)
                continue;
            printf("%-12s %8d %13.2fx %13.2fx\n", command, v, b->trovadex.ms / a->trovadex.ms,
                   c->trovadex.ms / a->trovadex.ms);
        }
    }
}

// The goals the program is held to; the first two need the full table.
void PrintTargets(const std::vector<Cell>& cells, const Cell& startup) {
    printf("\ntargets\n");
    for (const char* command : {"list", "listall"}) {
        if (cells.empty())
            break;
        double worst = 0;
        for (int m : MAGAZINES) {
            const Cell* c = Find(cells, 100000, m, command);
            if (c)
                worst = std::max(worst, c->Ratio());
        }
        printf("  %-7s on 100,000 volumes within 1.5x the scan: worst %.2fx  %s\n", command, worst,
               worst <= 1.5 ? "met" : "MISSED");
    }
    long peak = 0;
    for (const Cell& c : cells) {
        if (c.volumes == 100000)
            peak = std::max(peak, c.trovadex.rss_kib);
    }
    if (!cells.empty()) {
        printf("  peak memory at 100,000 volumes under 64 MiB: %.1f MiB  %s\n", MiB(peak),
               peak < 64 * 1024 ? "met" : "MISSED");
    }
    printf("  slots on two small magazines within 2x an empty program: %.2fx  %s\n",
           startup.Ratio(), startup.Ratio() <= 2.0 ? "met" : "MISSED");
}

void WriteCsv(const std::string& path, const std::vector<Cell>& cells, const Cell& startup) {
    FILE* fs = fopen(path.c_str(), "w");
    if (!fs)
        Die("cannot write " + path);
    fprintf(fs,
            "volumes,magazines,command,runs,trovadex_ms,baseline_ms,ratio,trovadex_rss_kib,"
            "baseline_rss_kib\n");
    std::vector<Cell> all = cells;
    all.push_back(startup);
    for (const Cell& c : all) {
        fprintf(fs, "%d,%d,%s,%d,%.3f,%.3f,%.3f,%ld,%ld\n", c.volumes, c.magazines,
                c.command.c_str(), c.runs, c.trovadex.ms, c.baseline.ms, c.Ratio(),
                c.trovadex.rss_kib, c.baseline.rss_kib);
    }
    if (fclose(fs) != 0)
        Die("cannot write " + path);
}

void Usage() {
    fputs(
        "usage: trovadex_bench_driver --trovadex PATH --baseline PATH --empty PATH\n"
        "       [--csv FILE] [--dir TMPDIR] [--runs-scale X] [--keep] [--startup-only]\n"
        "  --runs-scale X  multiplies the number of measured runs (0.2 for a quick look)\n"
        "  --keep          leaves the changers in the temporary directory\n"
        "  --startup-only  measures only slots on two small magazines against an empty program\n",
        stderr);
    exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options opt;
    const char* tmp = getenv("TMPDIR");
    opt.dir = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--startup-only") {
            opt.startup_only = true;
        } else if (a == "--trovadex" && has_value) {
            opt.trovadex = argv[++i];
        } else if (a == "--baseline" && has_value) {
            opt.baseline = argv[++i];
        } else if (a == "--empty" && has_value) {
            opt.empty = argv[++i];
        } else if (a == "--csv" && has_value) {
            opt.csv = argv[++i];
        } else if (a == "--dir" && has_value) {
            opt.dir = argv[++i];
        } else if (a == "--runs-scale" && has_value) {
            opt.runs_scale = atof(argv[++i]);
        } else {
            Usage();
        }
    }
    if (opt.trovadex.empty() || opt.baseline.empty() || opt.empty.empty() || opt.runs_scale <= 0)
        Usage();
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = ParseOptions(argc, argv);
    std::string tmpl = opt.dir + "/trovadex-bench-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        Die("cannot create a directory in " + opt.dir);
    std::string top = tmpl;
    printf("trovadex command benchmark in %s (median of several runs after a warm-up)\n",
           top.c_str());
    std::vector<Cell> cells;
    for (int v : VOLUMES) {
        for (int m : MAGAZINES) {
            if (opt.startup_only)
                break;
            fprintf(stderr, "  %d volumes on %d magazines...\n", v, m);
            std::string dir = top + "/v" + std::to_string(v) + "-m" + std::to_string(m);
            Changer chg = MakeChanger(dir, v, m);
            std::vector<Cell> got = MeasureChanger(opt, chg, v, m);
            cells.insert(cells.end(), got.begin(), got.end());
            if (!opt.keep)
                RemoveTree(dir);
        }
    }
    Cell startup = MeasureStartUp(opt, top + "/startup");
    if (!opt.keep)
        RemoveTree(top);
    if (!cells.empty()) {
        PrintTable(cells);
        PrintGrowth(cells);
    }
    PrintStartUp(startup);
    PrintTargets(cells, startup);
    WriteCsv(opt.csv, cells, startup);
    printf("\nCSV written to %s\n", opt.csv.c_str());
    return 0;
}
