#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the backup servers the end-to-end suite runs against, once per machine, from the source
# archives in ../shared/hosts beside the checkout, and prints "NAME PREFIX" for each.
# Usage: hosts.sh [NAME...]      NAME: bacula-13.0.3, bareos-25.1.0 (default: both)
# A build lands in $TROVADEX_HOSTS_CACHE (default /var/cache/trovadex-hosts, or
# ~/.cache/trovadex-hosts when not root) under NAME-<archive checksum>-<build script checksum>,
# so a changed archive or build script builds afresh and an unchanged one is reused. Builds run in
# parallel, each under a lock so that two runs never build the same host at once. A prefix counts
# only once its build has finished: the binaries have their prefix compiled in, so a build cannot
# be made elsewhere and renamed into place; instead a failed or interrupted build is removed, and
# one left half-done by a killed run is removed by the next.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sources=${TROVADEX_HOSTS_SOURCES:-$top/../shared/hosts}
if [ "$(id -u)" -eq 0 ]; then
    cache=${TROVADEX_HOSTS_CACHE:-/var/cache/trovadex-hosts}
else
    cache=${TROVADEX_HOSTS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trovadex-hosts}
fi
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(bacula-13.0.3 bareos-25.1.0)

fail() {
    echo "hosts: $*" >&2
    exit 1
}

# The build script that makes a host from its archive.
builder_of() {
    case $1 in
    bacula-*) echo "$sources/build-bacula.sh" ;;
    bareos-*) echo "$sources/build-bareos.sh" ;;
    *) fail "unknown host $1" ;;
    esac
}

# Prints the cache prefix of host $1, after checking its archive against SHA256SUMS.
prefix_of() {
    local name=$1 archive="$sources/$1.tar.xz" builder sum listed
    builder=$(builder_of "$name")
    [ -r "$archive" ] || fail "$archive is missing"
    [ -r "$builder" ] || fail "$builder is missing"
    sum=$(sha256sum "$archive" | cut -d' ' -f1)
    listed=$(awk -v f="$name.tar.xz" '$2 == f || $2 == "*" f { print $1 }' "$sources/SHA256SUMS")
    [ "$sum" = "$listed" ] || fail "$archive does not match its checksum in SHA256SUMS"
    echo "$cache/$name-${sum:0:16}-$(sha256sum "$builder" | cut -c1-8)"
}

# Builds host $1 into prefix $2 unless a finished build is there. Runs under the host's lock.
build_one() {
    local name=$1 prefix=$2 builder log
    builder=$(builder_of "$name")
    exec 9>"$prefix.lock"
    flock 9
    if [ -e "$prefix/.built" ]; then
        return 0
    fi
    rm -rf "$prefix"
    log="$prefix.log"
    echo "hosts: building $name into $prefix (log: $log)" >&2
    if ! bash "$builder" "$prefix" >"$log" 2>&1; then
        rm -rf "$prefix"
        tail -40 "$log" >&2
        fail "building $name failed (log: $log)"
    fi
    date -u +%FT%TZ >"$prefix/.built"
    sync -f "$prefix/.built" 2>/dev/null || true
}

mkdir -p "$cache"
# The build scripts install their packages with apt-get; when two run at once (or another apt-get
# runs), the second would fail on the dpkg lock instead of waiting for it.
aptconf=$(mktemp)
trap 'rm -f "$aptconf"' EXIT
echo 'DPkg::Lock::Timeout "900";' >"$aptconf"
export APT_CONFIG=$aptconf
prefixes=()
for name in "${names[@]}"; do
    prefixes+=("$(prefix_of "$name")")
done
pids=()
for i in "${!names[@]}"; do
    build_one "${names[$i]}" "${prefixes[$i]}" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
[ $status -eq 0 ] || exit 1
for i in "${!names[@]}"; do
    echo "${names[$i]} ${prefixes[$i]}"
done
