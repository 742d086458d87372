#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time from its
# committed seed corpus. Usage: fuzz.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

CXX=clang++-14 cmake -S "$top" -B "$dir" -DTROVADEX_FUZZ=ON -DTROVADEX_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target inifile_fuzz >/dev/null
rm -rf "$dir/corpus" && mkdir -p "$dir/corpus"
cp "$top"/tests/fuzz/corpus/inifile/* "$dir/corpus/"
"$dir/tests/fuzz/inifile_fuzz" -max_total_time=30 -max_len=4096 \
    "$dir/corpus" 2>"$dir/fuzz.log" || { tail -40 "$dir/fuzz.log"; exit 1; }
tail -1 "$dir/fuzz.log"
