#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds trovadex and runs a self-contained demo changer in a temporary directory: two
# magazines, volumes created, listed, loaded and unloaded, as Bacula's storage daemon would.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# pkg-config and the util-linux headers: the lookup of magazines named by UUID builds on them.
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null || ! command -v pkg-config >/dev/null ||
    ! pkg-config --exists blkid mount; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake g++ make pkg-config libblkid-dev \
            libmount-dev >/dev/null
    else
        echo "cmake, g++, pkg-config, libblkid-dev and libmount-dev are needed" >&2
        exit 1
    fi
fi
cmake -S "$top" -B "$top/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVADEX_TESTS=OFF >/dev/null
cmake --build "$top/build/demo" -j "$(nproc)" --target trovadex >/dev/null
bin="$top/build/demo/trovadex"

demo=$(mktemp -d /tmp/trovadex-demo-XXXXXX)
chmod 0755 "$demo"
mkdir "$demo/magazine0" "$demo/magazine1"
# The installed example configuration, with its paths moved into the demo directory, the
# demo user as the user to run as, and no console (there is no Bacula here).
awk -v demo="$demo" -v user="$(id -un)" -v group="$(id -gn)" '
    BEGIN { print "# The example configuration, adapted by scripts/demo.sh to " demo }
    function set(line) { print line; seen[key]++ }
    /^[ \t]*([#;]|$)/ { print; next }
    {
        key = tolower($0)
        sub(/[ \t]*=.*/, "", key)
        gsub(/[ \t]/, "", key)
    }
    key == "storageresource" { set("storage resource = DemoChanger"); next }
    key == "magazine" { set("magazine = " demo "/magazine" (seen[key] + 0)); next }
    key == "workdir" { set("work dir = " demo "/work"); next }
    key == "logfile" { set("logfile = " demo "/trovadex.log"); next }
    key == "user" { set("user = " user); next }
    key == "group" { set("group = " group); next }
    key == "bconsole" { set("bconsole = \"\""); next }
    key == "bconsoleconfig" { set("bconsole config = \"\""); next }
    { print }
    END {
        n = split("storageresource magazine workdir logfile user group bconsole bconsoleconfig", k)
        for (i = 1; i <= n; ++i)
            if (!seen[k[i]]) { print "demo.sh: the example configuration lacks " k[i] > "/dev/stderr"; exit 1 }
    }' "$top/build/demo/generated/examples/trovadex.conf" > "$demo/trovadex.conf"

step() {
    echo
    echo "\$ trovadex $*"
    set +e
    "$bin" "$@"
    echo "[exit status $?]"
    set -e
}

cfg="$demo/trovadex.conf"
step --version
step --help
step "$cfg" lists
step "$cfg" listmags
step "$cfg" createvols 0 3
step "$cfg" createvols 1 2 -l Offsite-
step "$cfg" listmags
step "$cfg" slots 0 "$demo/work/0" 0
step "$cfg" list 0 "$demo/work/0" 0
step "$cfg" load 2 "$demo/work/0" 0
step "$cfg" loaded 0 "$demo/work/0" 0
step "$cfg" listall 0 "$demo/work/0" 0
step "$cfg" load 2 "$demo/work/1" 1
echo
echo "drive 0 is the symlink $demo/work/0 -> $(readlink "$demo/work/0")"
step "$cfg" unload 2 "$demo/work/0" 0
echo
echo "== work directory $demo/work"
ls -l "$demo/work"
echo
echo "== the last lines of the log $demo/trovadex.log"
tail -n 15 "$demo/trovadex.log"
echo
echo "The demo changer is left in $demo"
