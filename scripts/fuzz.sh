#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang and runs each for a short, bounded time, starting from
# its committed seed corpus (tests/fuzz/corpus/<target>/), which also holds every input that once
# made a target fail. New inputs go to the build directory, never into the source tree.
# Usage: fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/fuzz}
seconds=${2:-30}
jobs=$(nproc 2>/dev/null || echo 2)
targets=(inifile parsecsv parsestandard dynamicconf baystate drivestate cmdline)

CXX=clang++-14 cmake -S "$top" -B "$dir" -DTROVADEX_FUZZ=ON -DTROVADEX_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]/%/_fuzz}" >/dev/null

# The targets run side by side, each for the same wall-clock time, so the step takes one
# target's time however many there are. Each writes the program's log to /dev/null and keeps its
# files under a directory of its own.
run_target() {
    local t=$1 work="$dir/run/$1"
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
    cp "$top/tests/fuzz/corpus/$t/"* "$work/corpus/"
    # -close_fd_mask=3: the parsers' own messages stay out of the way; reports still show.
    TMPDIR="$work/tmp" "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 \
        -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
    run_target "$t" &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    work="$dir/run/$t"
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/fuzz.log" | grep -o '[0-9]*$')
        echo "$t: ${runs:-?} inputs, no failure"
    else
        echo "$t: FAILED (inputs in $work/artifacts/)"
        tail -40 "$work/fuzz.log"
        failed=1
    fi
    rm -rf "$work/tmp"
done
exit $failed
