#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package from a build directory configured for it (install prefix /usr) and
# checks it: the man page renders without warnings; lintian reports nothing above info level;
# the package holds the binary, the man page, the example, the copyright file, the changelog and
# the logrotate file, and depends on the packages of the libraries the binary links or loads at
# run time; the binary is hardened and carries the package's default paths. As root, when
# nothing of the system is at stake, it also installs the package with dpkg -i, checks the
# directories the maintainer scripts make, runs the binary as bacula on a configuration that
# names only a magazine, and purges the package again, checking that nothing is left; then it
# installs the previous version's package (built from the git history), gives it a changer with
# state and owed console commands, upgrades to this package and checks that all of it is kept.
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
grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
    fail "$build is not configured for a package (cmake -DCMAKE_INSTALL_PREFIX=/usr)"
for tool in mandoc groff cpack dpkg-deb dpkg-shlibdeps gzip file ldd readelf lintian runuser flock; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packages: mandoc groff-base cmake dpkg-dev gzip file libc-bin binutils lintian util-linux)"
done
state_dir=/var/lib/trovadex
log_dir=/var/log/trovadex
# Outside root's PATH ldconfig is still in /sbin.
ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
[ -x "$ldconfig" ] || fail "ldconfig is missing (package: libc-bin)"

scratch=$(mktemp -d /tmp/trovadex-package-XXXXXX)
installed=""
# The semaphores of an older version's runs, when they had to use the shared /dev/shm: the ones
# that were not there before go with the check.
shm_before=
cleanup() {
    if [ -n "$shm_before" ]; then
        local sem
        for sem in /dev/shm/sem.trovadex-*; do
            [ -e "$sem" ] && ! grep -qxF "$sem" <<<"$shm_before" && rm -f "$sem"
        done
    fi
    if [ -n "$installed" ]; then
        rm -rf "${state_dir:?}/trovadex" "${log_dir:?}/trovadex.log"
        dpkg --purge trovadex >/dev/null 2>&1 || echo "package-check: could not remove the trovadex package again" >&2
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# The man page, with the build's paths filled in: a lint message or a groff warning is a fault
# in the page.
man_src="$build/generated/trovadex.8"
example_src="$build/generated/examples/trovadex.conf"
[ -f "$man_src" ] && [ -f "$example_src" ] || fail "$build holds no generated man page or example"
if grep -n '@[A-Z_]*@' "$man_src" "$example_src"; then
    fail "placeholders left in the generated man page or example"
fi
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
[ "$(field Enhances)" = bacula-sd ] || fail "Enhances is '$(field Enhances)', not bacula-sd"
[ "$(field Recommends)" = bacula-console ] || fail "Recommends is '$(field Recommends)', not bacula-console"
[ -z "$(field Suggests)" ] || fail "Suggests is '$(field Suggests)'"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer '$(field Maintainer)' has no address"
ok "control: trovadex $version, section admin, Enhances: bacula-sd, Recommends: bacula-console, Depends: $depends"

# lintian: nothing above info level, and none of the informational tags of a build that lacks
# the hardening flags, a changelog or the stripping of .comment.
lintian --tag-display-limit 0 -I "$deb" >"$scratch/lintian" 2>&1 || true
grep -v '^running with root privileges' "$scratch/lintian" >"$scratch/lintian.tags" || true
if grep -E '^[EWX]: |^[A-Za-z]+:.*(error|aborted)' "$scratch/lintian.tags" ||
    grep -E ' (no-changelog|hardening-no-[a-z-]+|binary-has-unneeded-section) ' "$scratch/lintian.tags"; then
    fail "lintian:"$'\n'"$(cat "$scratch/lintian.tags")"
fi
ok "lintian: $( [ -s "$scratch/lintian.tags" ] && paste -sd ';' "$scratch/lintian.tags" || echo 'no tags')"

# Every file in its place with its mode, and nothing outside /usr/bin, /usr/share, the
# logrotate file and the watch's unit template.
dpkg-deb -c "$deb" >"$scratch/contents"
expect_entry() {
    grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$scratch/contents" ||
        fail "package lacks $2 with mode $1:"$'\n'"$(cat "$scratch/contents")"
}
expect_entry -rwxr-xr-x usr/bin/trovadex
expect_entry -rw-r--r-- usr/share/man/man8/trovadex.8.gz
expect_entry -rw-r--r-- usr/share/doc/trovadex/examples/trovadex.conf
expect_entry -rw-r--r-- usr/share/doc/trovadex/copyright
expect_entry -rw-r--r-- usr/share/doc/trovadex/changelog.gz
expect_entry -rw-r--r-- usr/share/doc/trovadex/README.md
for guide in administration bareos performance; do
    expect_entry -rw-r--r-- "usr/share/doc/trovadex/docs/$guide.md"
done
expect_entry -rw-r--r-- etc/logrotate.d/trovadex
expect_entry -rw-r--r-- usr/lib/systemd/system/trovadex-watch@.service
stray=$(awk '{print $NF}' "$scratch/contents" |
    grep -Ev '^\./((usr/(bin|share)(/.*)?|usr)?/?|usr/lib/(systemd/(system/(trovadex-watch@\.service)?)?)?/?|etc/(logrotate\.d/(trovadex)?)?)$' || true)
[ -z "$stray" ] || fail "package holds files outside /usr/bin, /usr/share, /etc/logrotate.d and the watch's unit:"$'\n'"$stray"
dpkg-deb -e "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/logrotate.d/trovadex ] ||
    fail "conffiles is '$(cat "$scratch/control/conffiles")', not /etc/logrotate.d/trovadex"
for script in postinst postrm; do
    [ -x "$scratch/control/$script" ] || fail "the package has no executable $script"
    sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done
ok "contents: binary, man page, example, copyright, changelog, README and guides, logrotate conffile, postinst, postrm"

# Extracted into a throw-away root: the files are the ones of this tree, the binary runs.
root="$scratch/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/trovadex"
gzip -dc "$root/usr/share/man/man8/trovadex.8.gz" | cmp -s - "$man_src" ||
    fail "the packaged man page differs from $man_src"
cmp -s "$root/usr/share/doc/trovadex/examples/trovadex.conf" "$example_src" ||
    fail "the packaged example differs from $example_src"
changelog=$(gzip -dc "$root/usr/share/doc/trovadex/changelog.gz")
[[ "${changelog%%$'\n'*}" == "trovadex ($version) "* ]] ||
    fail "the changelog's first entry is not for version $version"
for text in "$man_src" "$example_src"; do
    grep -qF "$state_dir/" "$text" && grep -qF "$log_dir/" "$text" ||
        fail "$text does not name $state_dir and $log_dir as the defaults"
done
file -b "$bin" | grep -q ', stripped' || fail "the packaged binary is not stripped: $(file -b "$bin")"
# Hardening: a position-independent executable, relocations read-only and bound at start, the
# stack protector and the checked string functions of FORTIFY; no .comment section.
# (Each listing is taken whole first: grep -q stopping early would fail the pipe.)
elf_header=$(readelf -hlW "$bin")
elf_dynamic=$(readelf -dW "$bin")
elf_symbols=$(readelf -sW --dyn-syms "$bin")
elf_sections=$(readelf -SW "$bin")
grep -q 'Type: *DYN' <<<"$elf_header" || fail "the packaged binary is not position-independent"
grep -q GNU_RELRO <<<"$elf_header" || fail "the packaged binary has no RELRO segment"
grep -Eq 'FLAGS.*(BIND_NOW|NOW)' <<<"$elf_dynamic" || fail "the packaged binary is not linked with -z now"
grep -q '__stack_chk_fail' <<<"$elf_symbols" || fail "the packaged binary has no stack protector"
grep -Eq '__[a-z]+_chk@' <<<"$elf_symbols" || fail "the packaged binary uses no FORTIFY functions"
! grep -q ' \.comment ' <<<"$elf_sections" || fail "the packaged binary keeps its .comment section"
ok "hardened: PIE, full RELRO, stack protector, FORTIFY, no .comment"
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

# The maintainer scripts on copies whose directories lie in a scratch directory, with a getent
# that knows no user bacula (so root stands for the storage daemon's user).
# fake_root NAME: makes $scratch/NAME with such copies; its path in $fake.
fake_root() {
    fake="$scratch/$1"
    mkdir -p "$fake/bin"
    printf '#!/bin/sh\nexit 2\n' >"$fake/bin/getent"
    printf '#!/bin/sh\nexit 1\n' >"$fake/bin/dpkg-statoverride"
    chmod 0755 "$fake/bin/getent" "$fake/bin/dpkg-statoverride"
    mkdir -p "$fake$(dirname "$state_dir")" "$fake$(dirname "$log_dir")"
    for script in postinst postrm; do
        sed -e "s|$state_dir|$fake$state_dir|g" -e "s|$log_dir|$fake$log_dir|g" \
            "$scratch/control/$script" >"$fake/$script"
    done
}
# fake_run SCRIPT ARGS...: runs a copy in $fake, its standard error in $fake/note.
fake_run() {
    local script=$1
    shift
    PATH="$fake/bin:$PATH" sh "$fake/$script" "$@" 2>"$fake/note"
}
mark=.made-by-package
fake_root plain
fake_run postinst configure "" || fail "postinst configure failed without a user bacula"
for dir in "$fake$state_dir" "$fake$log_dir"; do
    [ "$(stat -c '%U:%G %a' "$dir")" = "$(id -un):$(id -gn) 750" ] ||
        fail "without a user bacula, postinst made $dir $(stat -c '%U:%G %a' "$dir")"
    [ "$(cat "$dir/$mark")" = "$(id -un):$(id -gn) 750" ] || fail "postinst left no mark in $dir"
done
grep -q 'there is no user bacula' "$fake/note" || fail "postinst said nothing about the missing user bacula"
touch "$fake$log_dir/kept.log"
fake_run postrm purge || fail "postrm purge failed"
{ [ ! -e "$fake$state_dir" ] && [ -e "$fake$log_dir/kept.log" ]; } ||
    fail "postrm purge did not remove the empty directory and keep the other"
grep -qxF "trovadex: $fake$log_dir is kept: it is not empty." "$fake/note" ||
    fail "postrm purge did not say why it kept $fake$log_dir:"$'\n'"$(cat "$fake/note")"
ok "without a user bacula: postinst makes the directories root's, marks them and says so; postrm purge keeps what is not empty"

# Directories that were there before: each one the changer could not trust is reported and left
# as it is, and a purge removes none of them (nor one the package made and the administrator
# changed). Another user's directory needs root to make.
if [ "$(id -u)" -eq 0 ]; then
    fake_root existing
    mkdir "$fake/elsewhere"
    ln -s "$fake/elsewhere" "$fake$state_dir"
    touch "$fake$log_dir"
    fake_run postinst configure "" || fail "postinst configure failed on a link and a file"
    grep -qxF "trovadex: $fake$state_dir is a symbolic link (to $fake/elsewhere), not a directory; left as it is. Replace it with a directory of the storage daemon's user." "$fake/note" &&
        grep -qxF "trovadex: $fake$log_dir exists and is not a directory; left as it is. Remove it and reconfigure the package (dpkg-reconfigure trovadex)." "$fake/note" ||
        fail "postinst did not report the link and the file:"$'\n'"$(cat "$fake/note")"
    [ "$(readlink "$fake$state_dir")" = "$fake/elsewhere" ] && [ -f "$fake$log_dir" ] &&
        [ -z "$(ls -A "$fake/elsewhere")" ] || fail "postinst changed the link or the file"
    fake_run postrm purge || fail "postrm purge failed on a link and a file"
    [ -L "$fake$state_dir" ] && [ -f "$fake$log_dir" ] || fail "postrm purge removed the link or the file"
    rm "$fake$state_dir" "$fake$log_dir"
    install -d -o 4242 -g 4242 -m 0750 "$fake$state_dir"
    install -d -m 0777 "$fake$log_dir"
    fake_run postinst configure "" || fail "postinst configure failed on directories it cannot trust"
    grep -qxF "trovadex: $fake$state_dir belongs to UNKNOWN (uid 4242), neither root nor the storage daemon's user bacula; left as it is. That user could change the changer's files: chown bacula $fake$state_dir" "$fake/note" &&
        grep -qxF "trovadex: $fake$log_dir is writable by every user; left as it is. Anyone could replace the changer's files there: chmod o-w $fake$log_dir" "$fake/note" ||
        fail "postinst did not report another user's and a world-writable directory:"$'\n'"$(cat "$fake/note")"
    [ "$(stat -c '%u %a' "$fake$state_dir")" = "4242 750" ] && [ "$(stat -c '%u %a' "$fake$log_dir")" = "0 777" ] &&
        [ ! -e "$fake$state_dir/$mark" ] && [ ! -e "$fake$log_dir/$mark" ] ||
        fail "postinst changed or marked directories it did not make"
    fake_run postrm purge || fail "postrm purge failed"
    [ -d "$fake$state_dir" ] && [ -d "$fake$log_dir" ] || fail "postrm purge removed directories the package did not make"
    # Made by the package, then given another mode; and a mark that root did not write.
    rmdir "$fake$state_dir" "$fake$log_dir"
    fake_run postinst configure "" || fail "postinst configure failed"
    [ -z "$(grep -v 'there is no user bacula' "$fake/note")" ] || fail "postinst reported its own directories:"$'\n'"$(cat "$fake/note")"
    chmod 0700 "$fake$state_dir"
    chown 4242 "$fake$log_dir/$mark"
    fake_run postrm purge || fail "postrm purge failed"
    [ -d "$fake$state_dir" ] && [ -d "$fake$log_dir" ] ||
        fail "postrm purge removed a directory whose mode changed or whose mark is not root's"
    grep -qxF "trovadex: $fake$state_dir is kept: its owner or mode is not the one the package gave it." "$fake/note" ||
        fail "postrm purge did not say why it kept $fake$state_dir:"$'\n'"$(cat "$fake/note")"
    # Versions before 1.0.4 left no mark: a directory as they made it is the package's, another
    # one the administrator's.
    fake_root adopted
    install -d -m 0750 "$fake$state_dir"
    install -d -m 0755 "$fake$log_dir"
    fake_run postinst configure 1.0.3 || fail "postinst configure 1.0.3 failed"
    [ -e "$fake$state_dir/$mark" ] && [ ! -e "$fake$log_dir/$mark" ] ||
        fail "an upgrade from 1.0.3 did not take over just the directory as 1.0.3 made it"
    fake_run postrm purge || fail "postrm purge failed"
    [ ! -e "$fake$state_dir" ] && [ -d "$fake$log_dir" ] ||
        fail "postrm purge after an upgrade from 1.0.3 did not remove just the directory 1.0.3 made"
    ok "postinst reports a link, a file, another user's and a world-writable directory and leaves them; postrm purge removes only the directories the package made, unchanged"
else
    echo "skipped the maintainer scripts on existing directories: not root"
fi

# dpkg -i only where it cannot clobber anything: as root, no trovadex package known to dpkg,
# none of the package's files or directories present on the system. Test runs of several
# worktrees share this machine's dpkg database: one install at a time.
if [ "${PACKAGE_CHECK_INSTALL:-1}" = 0 ]; then
    echo "skipped dpkg -i: PACKAGE_CHECK_INSTALL=0"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped dpkg -i: not root"
    exit 0
fi
# The package of the previous version, for the upgrade below: the parent of the newest commit
# that changed the project's version in CMakeLists.txt to a newer one, built from its files
# alone (git archive) under the build directory, where it is kept by commit for the next check.
# Prints its path.
project_version() {
    git -C "$top" show "$1:CMakeLists.txt" 2>/dev/null |
        sed -n 's/^project(trovadex VERSION \([0-9.]*\).*/\1/p'
}
previous_package() {
    local bump commit="" old_version="" dir deb
    git -C "$top" rev-parse --git-dir >/dev/null 2>&1 || { echo "$top holds no git history" >&2; return 1; }
    for bump in $(git -C "$top" log --format=%H -G'project.trovadex VERSION' HEAD -- CMakeLists.txt); do
        commit=$(git -C "$top" rev-parse --verify -q "$bump^") || continue
        old_version=$(project_version "$commit")
        [ -n "$old_version" ] && dpkg --compare-versions "$old_version" lt "$(project_version "$bump")" && break
        commit=""
    done
    [ -n "$commit" ] || { echo "no commit in the history raises the project's version" >&2; return 1; }
    dpkg --compare-versions "$old_version" lt "$version" || {
        echo "the version before commit $bump, '$old_version', is not older than $version" >&2
        return 1
    }
    dir="$build/upgrade/$commit"
    deb="$dir/trovadex_${old_version}_amd64.deb"
    if [ ! -f "$deb" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/src"
        git -C "$top" archive "$commit" | tar -x -C "$dir/src"
        if ! { cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_INSTALL_PREFIX=/usr -DTROVADEX_TESTS=OFF &&
            cmake --build "$dir/build" -j "${PACKAGE_CHECK_JOBS:-$(nproc)}" &&
            (cd "$dir/build" && cpack -G DEB); } >"$dir/build.log" 2>&1; then
            echo "building $old_version (commit $commit) failed, see $dir/build.log" >&2
            return 1
        fi
        mv "$dir/build/packages/trovadex_${old_version}_amd64.deb" "$deb"
        rm -rf "$dir/src" "$dir/build"
    fi
    echo "$deb"
}
# A source tree without its history (a release archive) cannot build the previous version: the
# upgrade is skipped there, and nowhere else.
old_deb=
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
    old_deb=$(previous_package) || fail "no package of the previous version to upgrade from"
    ok "the previous version's package: $old_deb"
fi
# The lock is taken on dpkg's own directory: it exists wherever dpkg does, and opening it for
# reading creates nothing that another user could have planted. dpkg's own locks are others.
exec 9</var/lib/dpkg
flock -w 900 9 || fail "another package check held its lock on /var/lib/dpkg for 15 minutes"
status=$(dpkg-query -W -f='${Status}' trovadex 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ] && [ "$status" != "deinstall ok config-files" ]; then
    echo "skipped dpkg -i: a trovadex package is already on this system ($status)"
    exit 0
fi
if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ]; then
    echo "skipped dpkg -i: a removed trovadex package left its configuration ($status)"
    exit 0
fi
while read -r path; do
    if [ -e "/$path" ] || [ -L "/$path" ]; then
        echo "skipped dpkg -i: /$path exists already (installed from elsewhere)"
        exit 0
    fi
done < <(awk '$1 !~ /^d/ {sub(/^\.\//, "", $NF); print $NF}' "$scratch/contents"; echo "${state_dir#/}"; echo "${log_dir#/}")
if ! getent passwd bacula >/dev/null; then
    echo "skipped dpkg -i: there is no user bacula (package: bacula-common)"
    exit 0
fi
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
group=tape
getent group tape >/dev/null || group=$(id -gn bacula)
for dir in "$state_dir" "$log_dir"; do
    [ "$(stat -c '%U:%G %a' "$dir")" = "bacula:$group 750" ] ||
        fail "dpkg -i made $dir $(stat -c '%U:%G %a' "$dir"), not bacula:$group 750"
done
for dir in "$state_dir" "$log_dir"; do
    [ "$(cat "$dir/.made-by-package" 2>/dev/null)" = "bacula:$group 750" ] || fail "dpkg -i left no mark in $dir"
done
ok "dpkg -i: $state_dir and $log_dir are bacula:$group, mode 0750, marked as the package's"

# A run as bacula whose configuration names only a magazine: the work directory and the log
# take the package's defaults. The magazine is empty, so the run has nothing to tell Bacula and
# starts no console.
run="$scratch/run"
mkdir -p "$run/mag"
chown bacula "$run/mag"
printf 'magazine = %s\n' "$run/mag" >"$run/only-magazines.conf"
chmod 0755 "$scratch" "$run"
chmod 0644 "$run/only-magazines.conf"
# check, which changes nothing, finds the defaults usable before the first run makes them.
out=$(runuser -u bacula -- /usr/bin/trovadex "$run/only-magazines.conf" check 2>&1) || true
for line in "ok: work directory $state_dir/trovadex does not exist yet; the first run makes it" \
    "ok: log file $log_dir/trovadex.log does not exist yet; the first run makes it" \
    "ok: magazine 0 ($run/mag) is mounted on $run/mag, writable, 0 volumes"; do
    grep -qxF "$line" <<<"$out" || fail "trovadex check as bacula lacks '$line':"$'\n'"$out"
done
[ ! -e "$state_dir/trovadex" ] && [ ! -e "$log_dir/trovadex.log" ] || fail "trovadex check made files"
ok "trovadex check as bacula: the defaults under /var are usable, and nothing was made"
out=$(runuser -u bacula -- /usr/bin/trovadex "$run/only-magazines.conf" listmags 2>&1) ||
    fail "trovadex listmags as bacula failed: $out"
[ "$out" = "0:0:0:$run/mag" ] || fail "trovadex listmags as bacula printed '$out'"
[ -d "$state_dir/trovadex" ] && [ "$(stat -c %U "$state_dir/trovadex")" = bacula ] ||
    fail "the run as bacula did not make its work directory $state_dir/trovadex"
[ -f "$log_dir/trovadex.log" ] && [ "$(stat -c %U "$log_dir/trovadex.log")" = bacula ] ||
    fail "the run as bacula did not open its log $log_dir/trovadex.log"
# A load from the empty slot fails, and its error line at the default level lands in that log.
if runuser -u bacula -- /usr/bin/trovadex "$run/only-magazines.conf" load 1 "$state_dir/trovadex/0" 0 >/dev/null 2>&1; then
    fail "trovadex load from an empty slot succeeded"
fi
grep -q 'ERROR' "$log_dir/trovadex.log" || fail "the failed load logged nothing in $log_dir/trovadex.log"
ok "run as bacula with only a magazine configured: work directory $state_dir/trovadex, log $log_dir/trovadex.log"

# An upgrade (here the same version again) leaves the directories as the administrator set them.
chmod 0700 "$log_dir"
dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i over the installed package"; }
[ "$(stat -c %a "$log_dir")" = 700 ] || fail "reinstalling changed the mode of $log_dir"
chmod 0750 "$log_dir"
ok "reinstalled: $log_dir keeps the mode the administrator gave it"

# Purge: the run's own work directory and log are removed first (a purge keeps what the changer
# wrote there); then nothing of the package may remain.
purge_all() {
    local left="" path
    rm -rf "${state_dir:?}/trovadex" "$log_dir/trovadex.log"
    dpkg --purge trovadex >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge trovadex"; }
    installed=""
    while read -r path; do
        if [ -e "/$path" ] || [ -L "/$path" ]; then left+=" /$path"; fi
    done < <(awk '$1 !~ /^d/ {sub(/^\.\//, "", $NF); print $NF}' "$scratch/contents"; echo "${state_dir#/}"; echo "${log_dir#/}"; echo usr/share/doc/trovadex)
    [ -z "$left" ] || fail "dpkg --purge left behind:$left"
    [ -z "$(dpkg-query -W -f='${Status}' trovadex 2>/dev/null | grep -v 'not-installed' || true)" ] ||
        fail "dpkg still knows trovadex after the purge"
}
purge_all
ok "dpkg --purge: nothing of the package is left"

if [ -z "$old_deb" ]; then
    echo "skipped the upgrade from the previous version: $top holds no git history to build it from"
    exit 0
fi

# The upgrade from the previous version with a changer at work: a loaded drive, volumes made by
# createvols whose console commands did not reach Bacula (the console fails), so that they are
# owed in console_pending, and a logrotate file the administrator edited. The upgrade keeps the
# work directory byte for byte, the log, the edited conffile and the two directories; the new
# binary reads the old state as the old one did. Runs without a console read it untouched.
old_version=$(dpkg-deb -f "$old_deb" Version)
# Versions before 1.0.4 keep their locks as named semaphores in /dev/shm: their runs here get a
# /dev/shm of their own where the kernel allows, so that they neither meet the semaphores of
# other runs on this machine nor leave any behind.
private_shm=()
if unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm' 2>/dev/null; then
    private_shm=(unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh)
else
    # A line that names no file, so that the list is never empty.
    shm_before=$(printf '%s\n' "(before)" /dev/shm/sem.trovadex-*)
fi
installed=yes
dpkg -i "$old_deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i $old_deb"; }
[ "$(dpkg-query -W -f='${Version}' trovadex)" = "$old_version" ] || fail "dpkg does not list trovadex $old_version as installed"
work="$state_dir/trovadex"
printf 'magazine = %s\nbconsole = /bin/false\n' "$run/mag" >"$run/owing.conf"
printf 'magazine = %s\nbconsole = ""\n' "$run/mag" >"$run/quiet.conf"
chmod 0644 "$run/owing.conf" "$run/quiet.conf"
as_bacula() { "${private_shm[@]}" runuser -u bacula -- /usr/bin/trovadex "$@"; }
as_bacula "$run/owing.conf" createvols 0 2 >/dev/null 2>&1 ||
    fail "trovadex $old_version createvols as bacula failed"
as_bacula "$run/quiet.conf" load 1 "$work/0" 0 || fail "trovadex $old_version load as bacula failed"
[ -s "$work/console_pending" ] && [ -L "$work/0" ] && [ -f "$work/drive_state-0" ] ||
    fail "trovadex $old_version left no owed commands or no loaded drive:"$'\n'"$(ls -l "$work")"
echo '# kept by the administrator' >>/etc/logrotate.d/trovadex
snapshot() {
    local f
    for f in "$work"/* "$work"/.[!.]*; do
        [ -e "$f" ] || [ -L "$f" ] || continue
        if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f $(stat -c '%U:%G %a' "$f") $(sha256sum <"$f")"; fi
    done
    stat -c '%n %U:%G %a' "$state_dir" "$log_dir" "$work" "$log_dir/trovadex.log"
    sha256sum /etc/logrotate.d/trovadex
}
before=$(snapshot)
list_before=$(as_bacula "$run/quiet.conf" listall) || fail "trovadex $old_version listall failed"
[ "$(snapshot)" = "$before" ] || fail "a run without a console changed the work directory"
# An administrator's conffile stays theirs, also where the new version changed it.
dpkg --force-confdef --force-confold -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg -i $deb over $old_version"; }
[ "$(dpkg-query -W -f='${Status} ${Version}' trovadex)" = "install ok installed $version" ] ||
    fail "the upgrade from $old_version did not install $version"
after=$(snapshot)
[ "$after" = "$before" ] || fail "the upgrade from $old_version changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
for dir in "$state_dir" "$log_dir"; do
    [ -f "$dir/.made-by-package" ] || fail "the upgrade from $old_version did not take $dir as the package's"
done
check_version /usr/bin/trovadex
list_after=$(as_bacula "$run/quiet.conf" listall) || fail "trovadex $version listall failed"
[ "$list_after" = "$list_before" ] ||
    fail "trovadex $version reads the state of $old_version otherwise:"$'\n'"$list_before"$'\n'"---"$'\n'"$list_after"
ok "upgrade $old_version -> $version: the work directory (state, drive, console_pending), the log, the edited logrotate file and both directories are kept; $version lists the changer as $old_version did"
purge_all
ok "dpkg --purge after the upgrade: nothing of the package is left"
