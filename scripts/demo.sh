#!/usr/bin/env bash
# Builds trovadex and runs a self-contained demo changer in a temporary directory: two
# magazines, volumes created, listed, loaded and unloaded, as Bacula's storage daemon would.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake g++ make >/dev/null
    else
        echo "cmake and g++ are needed" >&2
        exit 1
    fi
fi
cmake -S "$top" -B "$top/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVADEX_TESTS=OFF >/dev/null
cmake --build "$top/build/demo" -j "$(nproc)" --target trovadex >/dev/null
bin="$top/build/demo/trovadex"

demo=$(mktemp -d /tmp/trovadex-demo-XXXXXX)
chmod 0755 "$demo"
mkdir "$demo/magazine0" "$demo/magazine1"
me=$(id -un)
cat > "$demo/trovadex.conf" <<CONF
# A demo changer: two magazine directories, state and log in the demo directory, no console.
storage resource = DemoChanger
magazine = $demo/magazine0
magazine = $demo/magazine1
work dir = $demo/work
logfile = $demo/trovadex.log
log level = 5
user = $me
group = $(id -gn)
bconsole = ""
CONF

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
