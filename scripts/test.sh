#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks formatting and clang-tidy (scripts/lint.sh), then builds trovadex and runs every suite: a
# regular build, then the same suites under AddressSanitizer and UndefinedBehaviorSanitizer. The
# end-to-end suite runs on Debian's Bacula 9.6 and on the Bacula and Bareos builds of
# scripts/hosts.sh. Installs what is missing when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

packages=(build-essential cmake g++ clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
          googletest libgtest-dev libgmock-dev
          libbenchmark-dev pkg-config libblkid-dev libmount-dev e2fsprogs dosfstools util-linux
          mandoc groff-base dpkg-dev file lintian systemd sqlite3 bacula-director bacula-director-sqlite3 bacula-sd bacula-fd
          bacula-console postgresql)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "missing packages (run as root to install them): ${missing[*]}" >&2
    fi
fi

# Formatting and clang-tidy first: a slip there fails the run before the long suites.
echo "== lint"
"$top/scripts/lint.sh"

# The other backup servers of the end-to-end suite, built once per machine (a failed build
# ends the run here); the suite must find every one of them.
echo "== backup servers"
built=$("$top/scripts/hosts.sh")
echo "$built"
TROVADEX_E2E_HOSTS="bacula-9.6=/usr $(echo "$built" | tr ' ' '=' | tr '\n' ' ')"
export TROVADEX_E2E_HOSTS

# run_suites BUILD_DIR CTEST_EXCLUDE CMAKE_ARGS...: an empty CTEST_EXCLUDE runs every suite.
run_suites() {
    local dir=$1 exclude=$2; shift 2
    cmake -S "$top" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    # The cases of a suite run in parallel; the end-to-end scenarios after the others, since
    # `check` in a CLI case would see their storage daemons run.
    (cd "$dir" && ctest -j "$jobs" --output-on-failure -LE e2e ${exclude:+-E "$exclude"} &&
        ctest -j "$jobs" --output-on-failure -L e2e ${exclude:+-E "$exclude"})
}

echo "== regular build"
run_suites "$top/build/release" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVADEX_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
# The other hosts' scenarios only in the regular build: under the sanitizers the changer does
# the same work for every host, and the test command stays within its time.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suites "$top/build/sanitize" "^e2e-" -DCMAKE_BUILD_TYPE=Debug -DTROVADEX_SANITIZE=ON

echo "== fuzzing"
"$top/scripts/fuzz.sh" "$top/build/fuzz"

echo "== Debian package"
# A build of its own: the package's binary carries the paths under /var of the prefix /usr.
cmake -S "$top" -B "$top/build/package" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DTROVADEX_TESTS=OFF >/dev/null
cmake --build "$top/build/package" -j "$jobs" >/dev/null
"$top/scripts/package-check.sh" "$top/build/package"
"$top/scripts/check-unit.sh" "$top/build/package"
