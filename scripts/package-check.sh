#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it: the man page
# renders without warnings; the package holds the binary, the man page, the example and the
# copyright file, and depends on the packages of the libraries the binary links or loads at
# run time; its binary
# runs when extracted into a throw-away root, and, as root when nothing of the system is at
# stake, when installed with dpkg -i (removed again afterwards).
# Usage: package-check.sh BUILD_DIR     (PACKAGE_CHECK_INSTALL=0 skips the dpkg -i step)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "package-check: FAILED: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
[ -f "$1/CPackConfig.cmake" ] || fail "$1 is not a configured build directory (no CPackConfig.cmake)"
build=$(cd "$1" && pwd)
for tool in mandoc groff cpack dpkg-deb dpkg-shlibdeps gzip file ldd readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packages: mandoc groff-base cmake dpkg-dev gzip file libc-bin binutils)"
done
# Outside root's PATH ldconfig is still in /sbin.
ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
[ -x "$ldconfig" ] || fail "ldconfig is missing (package: libc-bin)"

scratch=$(mktemp -d /tmp/trovadex-package-XXXXXX)
installed=""
cleanup() {
    if [ -n "$installed" ]; then
        dpkg --purge trovadex >/dev/null 2>&1 || echo "package-check: could not remove the trovadex package again" >&2
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# The man page: a lint message or a groff warning is a fault in the page.
man_src="$top/docs/trovadex.8"
lint=$(mandoc -Tlint "$man_src" 2>&1) || [ -n "$lint" ] || fail "mandoc -Tlint failed on $man_src"
[ -z "$lint" ] || fail "mandoc -Tlint on $man_src:"$'\n'"$lint"
warn=$(groff -ww -man -Tutf8 -z "$man_src" 2>&1) || fail "groff failed on $man_src:"$'\n'"$warn"
[ -z "$warn" ] || fail "groff -ww on $man_src:"$'\n'"$warn"
ok "man page renders without warnings (mandoc -Tlint, groff -ww)"

# The package. cpack installs from the build directory, building what is out of date first.
pkgdir="$build/packages"
rm -f "$pkgdir"/trovadex_*.deb
if ! (cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack -G DEB"
fi
debs=("$pkgdir"/trovadex_*.deb)
{ [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "cpack left no single trovadex_*.deb in $pkgdir"
deb=${debs[0]}
ok "built $deb"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
[ "$(field Package)" = trovadex ] || fail "package name is '$(field Package)'"
[ "$(field Section)" = admin ] || fail "section is '$(field Section)'"
{ [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ]; } || fail "no maintainer or description"
depends=$(field Depends)
[[ ",$depends" == *", libc6 ("* || ",$depends" == *",libc6 ("* ]] || fail "Depends does not name libc6: '$depends'"
ok "control: trovadex $version, section admin, Depends: $depends"

# Every file in its place with its mode, and nothing outside /usr/bin and /usr/share.
dpkg-deb -c "$deb" >"$scratch/contents"
expect_entry() {
    grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$scratch/contents" ||
        fail "package lacks $2 with mode $1:"$'\n'"$(cat "$scratch/contents")"
}
expect_entry -rwxr-xr-x usr/bin/trovadex
expect_entry -rw-r--r-- usr/share/man/man8/trovadex.8.gz
expect_entry -rw-r--r-- usr/share/doc/trovadex/examples/trovadex.conf
expect_entry -rw-r--r-- usr/share/doc/trovadex/copyright
stray=$(awk '{print $NF}' "$scratch/contents" | grep -Ev '^\./(usr/(bin|share)(/.*)?|usr)?/?$' || true)
[ -z "$stray" ] || fail "package holds files outside /usr/bin and /usr/share:"$'\n'"$stray"
ok "contents: binary, man page, example, copyright"

# Extracted into a throw-away root: the files are the ones of this tree, the binary runs.
root="$scratch/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/trovadex"
gzip -dc "$root/usr/share/man/man8/trovadex.8.gz" | cmp -s - "$man_src" ||
    fail "the packaged man page differs from $man_src"
cmp -s "$root/usr/share/doc/trovadex/examples/trovadex.conf" "$top/examples/trovadex.conf" ||
    fail "the packaged example differs from examples/trovadex.conf"
file -b "$bin" | grep -q ', stripped' || fail "the packaged binary is not stripped: $(file -b "$bin")"
check_version() {
    local out
    out=$("$1" --version) || fail "$1 --version exited with status $?"
    [ "$(head -n 1 <<<"$out")" = "trovadex version $version" ] ||
        fail "$1 --version printed '$(head -n 1 <<<"$out")', expected 'trovadex version $version'"
}
check_version "$bin"
ok "extracted with dpkg -x: $bin --version prints 'trovadex version $version'"

# Each library the binary links directly belongs to a package that Depends names.
owner_of() {
    local lib=$1 alt
    case $lib in
        /usr/*) alt=${lib#/usr} ;;
        *) alt=/usr$lib ;;
    esac
    { dpkg -S "$lib" 2>/dev/null || dpkg -S "$alt" 2>/dev/null || true; } | head -n 1 | cut -d: -f1
}
names=" $(tr ',|' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
# check_depends SONAME FILE HOW: the package owning FILE, which the binary HOW ("links"), is named.
check_depends() {
    local pkg
    pkg=$(owner_of "$2")
    [ -n "$pkg" ] || pkg=$(owner_of "$(readlink -f "$2")")
    [ -n "$pkg" ] || fail "no package owns $2, which the binary $3"
    [[ "$names" == *" $pkg "* ]] || fail "the binary $3 $1 of $pkg, which Depends does not name"
}
ldd "$bin" >"$scratch/ldd"
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf finds no NEEDED entry in $bin"
for soname in $needed; do
    # ldd shows the dynamic loader, which the static libgcc wants for unwinding, by its path.
    lib=$(awk -v n="$soname" '$1 == n && $2 == "=>" {print $3; exit}
        $2 != "=>" && substr($1, length($1) - length(n)) == "/" n {print $1; exit}' "$scratch/ldd")
    { [ -n "$lib" ] && [ -e "$lib" ]; } || fail "ldd does not resolve $soname"
    check_depends "$soname" "$lib" links
done
ok "Depends covers every linked library: $(paste -sd ' ' <<<"$needed")"

# A library loaded with dlopen (libblkid and libmount, for magazines named by UUID) shows only
# as a soname among the binary's strings; dpkg-shlibdeps cannot see it, so this checks that the
# build added its package by other means. The loader's cache may list the soname for several
# machines: the file for the binary's own is the one it loads.
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
own_machine=$(machine "$bin")
loadable() {
    local path
    for path in $("$ldconfig" -p | awk -v n="$1" '$1 == n {print $NF}'); do
        if [ "$(machine "$path")" = "$own_machine" ]; then
            echo "$path"
            return
        fi
    done
}
loaded=$(grep -aoE 'lib[A-Za-z0-9_+-]*\.so(\.[0-9]+)+' "$bin" | sort -u | grep -vxF "$needed" || true)
for soname in $loaded; do
    lib=$(loadable "$soname")
    [ -n "$lib" ] || fail "the dynamic loader finds no $soname, which the binary loads at run time"
    check_depends "$soname" "$lib" loads
done
ok "Depends covers every library loaded at run time: $(paste -sd ' ' <<<"${loaded:-none}")"

# dpkg -i only where it cannot clobber anything: as root, no trovadex package known to dpkg,
# none of the package's files present on the system.
if [ "${PACKAGE_CHECK_INSTALL:-1}" = 0 ]; then
    echo "skipped dpkg -i: PACKAGE_CHECK_INSTALL=0"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped dpkg -i: not root"
    exit 0
fi
status=$(dpkg-query -W -f='${Status}' trovadex 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ]; then
    echo "skipped dpkg -i: a trovadex package is already on this system ($status)"
    exit 0
fi
while read -r path; do
    if [ -e "/$path" ] || [ -L "/$path" ]; then
        echo "skipped dpkg -i: /$path exists already (installed from elsewhere)"
        exit 0
    fi
done < <(awk '$1 !~ /^d/ {sub(/^\.\//, "", $NF); print $NF}' "$scratch/contents")
installed=yes
if ! dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    if grep -q 'frontend lock' "$scratch/dpkg.log"; then
        installed=""
        echo "skipped dpkg -i: the dpkg database is locked by another process"
        exit 0
    fi
    cat "$scratch/dpkg.log" >&2
    fail "dpkg -i $deb"
fi
[ "$(dpkg-query -W -f='${Status} ${Version}' trovadex)" = "install ok installed $version" ] ||
    fail "dpkg does not list trovadex $version as installed"
check_version /usr/bin/trovadex
dpkg --purge trovadex >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge trovadex"; }
installed=""
{ [ ! -e /usr/bin/trovadex ] && [ ! -e /usr/share/doc/trovadex ]; } || fail "dpkg --purge left files behind"
ok "dpkg -i: /usr/bin/trovadex --version prints 'trovadex version $version'; removed again"
