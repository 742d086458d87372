#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds trovadex and the command benchmark, then runs it: every command on changers of 100,
# 10,000 and 100,000 volumes over 1, 10 and 100 magazines against a plain scan of the same
# directories. Prints the table and writes <build-dir>/bench-results.csv. Takes a few minutes.
#   bench/run.sh [build-dir] [--runs-scale X] [--dir TMPDIR] [--keep]
# With --watch it measures the watch instead (as root): the time from a mount to the console
# command, and what the watch uses while nothing changes.
#   bench/run.sh [build-dir] --watch [--cycles N] [--volumes N] [--idle-sec S] [--keep]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build=$1
    shift
fi
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DTROVADEX_BENCH=ON >/dev/null
else
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVADEX_BENCH=ON >/dev/null
fi
if [ "${1:-}" = --watch ]; then
    shift
    cmake --build "$build" -j 2 --target trovadex trovadex_watch_bench >/dev/null
    exec "$build/bench/trovadex_watch_bench" --trovadex "$build/trovadex" "$@"
fi
cmake --build "$build" -j 2 --target trovadex trovadex_baseline_scan trovadex_empty_main \
    trovadex_bench_driver >/dev/null
exec "$build/bench/trovadex_bench_driver" --trovadex "$build/trovadex" \
    --baseline "$build/bench/trovadex_baseline_scan" --empty "$build/bench/trovadex_empty_main" \
    --csv "$build/bench-results.csv" "$@"
