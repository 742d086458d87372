#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the systemd unit template of the watch that a build generates, with systemd-analyze
# verify (which needs no running systemd), for one instance.
#   scripts/check-unit.sh BUILD_DIR
# verify fails on an ExecStart binary that does not exist, and the unit names the installed one:
# the copy it checks starts the build's binary instead, and the installed path is checked apart.
# The man page the unit names is the package's, so verify is told not to look for it.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
unit=$build/generated/systemd/trovadex-watch@.service
fail() { echo "check-unit: $*" >&2; exit 1; }
[ -f "$unit" ] || fail "no unit template $unit: configure the build first"
[ -x "$build/trovadex" ] || fail "no binary $build/trovadex: build it first"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
bindir=$(sed -n 's/^CMAKE_INSTALL_BINDIR:PATH=//p' "$build/CMakeCache.txt")
[ "${bindir#/}" != "$bindir" ] || bindir=$prefix/${bindir:-bin}
exec_start="ExecStart=$bindir/trovadex /etc/bacula/trovadex-%i.conf watch"
grep -qxF "$exec_start" "$unit" || fail "$unit lacks the line: $exec_start"
grep -qx 'Restart=on-failure' "$unit" || fail "$unit is not restarted on failure"
grep -qx 'Before=bacula-sd.service bareos-sd.service' "$unit" ||
    fail "$unit does not start before the storage daemons"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed "s|^ExecStart=$bindir/trovadex |ExecStart=$build/trovadex |" "$unit" >"$scratch/trovadex-watch@.service"
out=$(cd "$scratch" && systemd-analyze verify --man=no ./trovadex-watch@DiskChanger.service 2>&1) ||
    fail "systemd-analyze verify failed:"$'\n'"$out"
[ -z "$out" ] || fail "systemd-analyze verify says:"$'\n'"$out"
echo "check-unit: ok: $unit (trovadex-watch@DiskChanger.service verified)"
