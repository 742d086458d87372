// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of one run's work: reading a configuration and rebuilding the changer from disk.
// Build with -DTROVADEX_BENCH=ON and run build/bench/trovadex_bench.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "changerconfig.h"
#include "diskchanger.h"
#include "loghandler.h"

namespace {

// mkdtemp fills in the X's of tmpl in place, so the template has to be a writable array; the
// result is copied into the string before the array goes away. A failure gives an empty string.
std::string MakeTempDir() {
    char tmpl[] = "/tmp/trovadex-bench-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

void Touch(const std::string& path) {
    FILE* fs = fopen(path.c_str(), "w");
    if (fs)
        fclose(fs);
}

// A changer of `mags` magazines holding `vols` volumes each, configured in conf.
std::string BuildChanger(TrovadexConfig& conf, int mags, int vols) {
    std::string top = MakeTempDir();
    conf.work_dir = top + "/work";
    mkdir(conf.work_dir.c_str(), 0750);
    conf.magazine.clear();
    for (int m = 0; m < mags; ++m) {
        std::string dir = top + "/mag" + std::to_string(m);
        mkdir(dir.c_str(), 0755);
        // Numbering runs on across magazines so that no volume name occurs twice: with 250 volumes
        // each, magazine 1 starts at VOL250.
        for (int v = 0; v < vols; ++v)
            Touch(dir + "/VOL" + std::to_string(m * vols + v));
        conf.magazine.push_back(dir);
    }
    return top;
}

void BM_Initialize(benchmark::State& state) {
    vlog.OpenLog(stderr, 0);
    TrovadexConfig conf;
    std::string top = BuildChanger(conf, (int)state.range(0), (int)state.range(1));
    // The directory tree is built once, outside the timing; making and destroying the DiskChanger
    // is timed along with Initialize.
    for (auto _ : state) {
        DiskChanger chg(conf);
        benchmark::DoNotOptimize(chg.Initialize());
    }
    // Items are volumes, so the reported rate is volumes per second: 4 magazines of 250 count
    // 1,000 per iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
    std::string cmd = "rm -rf '" + top + "'";
    if (system(cmd.c_str()) != 0)
        state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_Initialize)->Args({2, 10})->Args({4, 250})->Args({10, 1000});

void BM_ReadConfig(benchmark::State& state) {
    vlog.OpenLog(stderr, 0);
    std::string top = MakeTempDir();
    std::string cfg = top + "/c.conf";
    FILE* fs = fopen(cfg.c_str(), "w");
    for (int i = 0; i < state.range(0); ++i)
        fprintf(fs, "magazine = /mnt/disk%d\n", i);
    fprintf(fs, "work dir = /tmp\nlog level = 7\nstorage resource = \"Bench\"\n");
    fclose(fs);
    for (auto _ : state) {
        // A new object for each pass keeps settings read earlier from carrying over.
        TrovadexConfig c;
        benchmark::DoNotOptimize(c.Read(cfg));
    }
    // rmdir takes only an empty directory, so the file goes first.
    unlink(cfg.c_str());
    rmdir(top.c_str());
}
BENCHMARK(BM_ReadConfig)->Arg(2)->Arg(100);

}  // namespace
