// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the benchmark programs.
#ifndef TROVADEX_BENCH_UTIL_H
#define TROVADEX_BENCH_UTIL_H

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace benchutil {

// Milliseconds of the monotonic clock.
inline double NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The name Die puts before its message; each program sets its own first.
inline const char* program_name = "bench";

// Ends the benchmark with status 2 after "PROGRAM: MSG" on standard error.
[[noreturn]] inline void Die(const std::string& msg) {
    fprintf(stderr, "%s: %s\n", program_name, msg.c_str());
    exit(2);
}

// Writes text to path, then gives it mode; a failure ends the benchmark.
inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    FILE* fs = fopen(path.c_str(), "w");
    if (!fs || fputs(text.c_str(), fs) < 0 || fclose(fs) != 0 || chmod(path.c_str(), mode) != 0)
        Die("cannot write " + path);
}

// Creates the directory path; a failure ends the benchmark.
inline void MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0)
        Die("cannot create " + path + ": " + strerror(errno));
}

// Removes top and everything below it, without following links.
inline void RemoveTree(const std::string& top) {
    nftw(
        top.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 32,
        FTW_DEPTH | FTW_PHYS);
}

}  // namespace benchutil

#endif
