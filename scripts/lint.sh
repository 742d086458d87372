#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the sources the way every change must leave them: formatted as .clang-format says
# (clang-format 14; src/, tests/, bench/) and with no finding of .clang-tidy (clang-tidy 14 on
# src/*.cpp and the src/ headers they include). Prints what to fix and exits 1 on any difference or
# finding, 2 when a tool is missing. clang-tidy reads the compile commands of a build of its own
# (BUILD_DIR, default build/lint), which is configured, never built. LINT_JOBS sets how many
# clang-tidy processes run at once (default: the number of processors).
#   scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-$top/build/lint}
jobs=${LINT_JOBS:-$(nproc 2>/dev/null || echo 2)}

for tool in clang-format-14 clang-tidy-14; do
    if ! command -v "$tool" >/dev/null; then
        echo "lint: $tool is missing (apt-get install $tool)" >&2
        exit 2
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# Formatting: clang-format is quick enough to take every file in one process.
mapfile -t sources < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if ! clang-format-14 --dry-run --Werror "${sources[@]}" 2>"$scratch/format"; then
    cat "$scratch/format"
    mapfile -t unformatted < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
                                   "$scratch/format" | sort -u)
    echo "lint: files that differ from .clang-format (${#unformatted[@]}); fix them with:"
    echo "  clang-format-14 -i ${unformatted[*]}"
    failed=1
fi

# clang-tidy needs the flags and include directories of a build (and its generated header),
# which configuring alone provides.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVADEX_TESTS=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Largest first, so that the slowest files do not start last.
mapfile -t units < <(ls -S src/*.cpp)
# One report per file, shown only when it has a finding: clang-tidy's own count of the
# warnings it suppressed in system headers is noise.
printf '%s\0' "${units[@]}" | xargs -0 -P "$jobs" -n 1 sh -c '
    report="$2/$(basename "$3").tidy"
    clang-tidy-14 -p "$1" --quiet --warnings-as-errors="*" "$3" >"$report" 2>&1 || touch "$report.failed"
' sh "$build" "$scratch"
findings=$(find "$scratch" -name '*.failed' | wc -l)
if [ "$findings" -gt 0 ]; then
    for failure in "$scratch"/*.failed; do
        grep -v ' warnings\? generated\.$' "${failure%.failed}"
    done
    echo "lint: clang-tidy findings in $findings of ${#units[@]} files of src/ (a finding in a header"
    echo "  shows once for every file that includes it); fix the code, see .clang-tidy for the checks"
    failed=1
fi

if [ "$failed" -eq 0 ]; then
    echo "lint: clang-format and clang-tidy find nothing in ${#sources[@]} files"
fi
exit "$failed"
