// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the benchmark programs.
#ifndef TROVADEX_BENCH_UTIL_H
#define TROVADEX_BENCH_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace benchutil {

// Milliseconds of the monotonic clock.
inline double NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Ends the benchmark with status 2 after "PROGRAM: MSG" on standard error.
[[noreturn]] inline void Die(const char* program, const std::string& msg) {
    fprintf(stderr, "%s: %s\n", program, msg.c_str());
    exit(2);
}

}  // namespace benchutil

#endif
