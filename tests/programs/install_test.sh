# SPDX-License-Identifier: MIT
# Installs into a temporary DESTDIR and packages with CPack: the files, the manual pages as
# man renders them, the installed programs, and the .deb's metadata, installed and removed
# by dpkg in a private root.
# Usage: install_test.sh BUILD_DIR VERSION STATIC(ON|OFF)
source "$(dirname "$0")/lib.sh"
build=$1
version=$2
static=$3
dest=$scratch/dest
prefix=/usr/local

DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1
check_eq "cmake --install exit status" "$?" 0
for program in qvl-sysinfo qvl-cpuid-dump qvl-sysinfo-replay; do
    check "$program installed" test -x "$dest$prefix/bin/$program"
    page=$(ls "$dest$prefix/share/man/man1/$program.1"* 2>/dev/null | head -1)
    check "$program.1 installed" test -n "$page"
    if command -v man >/dev/null && [ -n "$page" ]; then
        MANWIDTH=80 man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/man-warnings"
        check_eq "$program.1 renders" "$?" 0
        check_eq "$program.1 renders without warnings" "$(cat "$scratch/man-warnings")" ""
        for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
            check "$program.1 has $section" grep -q "^$section" "$scratch/page.txt"
        done
        check "$program.1 names the version" grep -q "qvl-sysinfo $version" "$scratch/page.txt"
    fi
done
if command -v man >/dev/null; then
    man_page() { MANWIDTH=200 man -l "$dest$prefix/share/man/man1/$1.1"* 2>/dev/null; }
    for layout in 'CPUID LLLLLLLL' 'basic_cpuid\[i\]' 'ext_cpuid\[i\]' '0xLLLLLLLL 0xSS'; do
        check "the replay page describes the layout $layout" grep -q "$layout" <(man_page qvl-sysinfo-replay)
    done
    check "the qvl-sysinfo page names TZ" grep -q "TZ" <(man_page qvl-sysinfo)
    for program in qvl-sysinfo qvl-cpuid-dump qvl-sysinfo-replay; do
        check "$program.1 says it reports processor bits, not OS support" \
            grep -q "operating system" <(man_page "$program" | tr -s ' \n' '  ')
    done
fi

check_eq "installed qvl-sysinfo prints 56 lines" "$("$dest$prefix/bin/qvl-sysinfo" | wc -l)" 56
for program in qvl-cpuid-dump qvl-sysinfo-replay; do
    check_eq "$program --version" "$("$dest$prefix/bin/$program" --version)" "$program $version"
done
check_eq "installed replay reads the installed dump tool's output" \
    "$("$dest$prefix/bin/qvl-cpuid-dump" | "$dest$prefix/bin/qvl-sysinfo-replay" -)" \
    "$("$dest$prefix/bin/qvl-sysinfo")"

# The Debian package.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
    (cd "$build" && cpack -G DEB -B "$scratch/package") >"$scratch/cpack.log" 2>&1
    check_eq "cpack -G DEB exit status" "$?" 0
    deb=$scratch/package/qvl-sysinfo_${version}_amd64.deb
    check "the .deb is named after package, version and architecture" test -f "$deb"
    field() { dpkg-deb -f "$deb" "$1"; }
    check_eq "Package" "$(field Package)" qvl-sysinfo
    check_eq "Version" "$(field Version)" "$version"
    check_eq "Architecture" "$(field Architecture)" amd64
    check_eq "Section" "$(field Section)" utils
    check "Maintainer is a name and an address" grep -Eq '^.+ <[^ >]+@[^ >]+>$' <<<"$(field Maintainer)"
    check "Description has a summary and a long text" test "$(field Description | wc -l)" -gt 2
    # The private root below has no packages at all: a dynamic build's dependencies are
    # checked here by name and then forced.
    dpkg_force=()
    if [ "$static" = ON ]; then
        check_eq "no run-time dependencies for the static build" "$(field Depends)" ""
    else
        check "the dynamic build depends on the C library" grep -q "libc6" <<<"$(field Depends)"
        dpkg_force=(--force-depends)
    fi
    check "the .deb holds the programs and man pages under /usr" grep -q "./usr/share/man/man1/qvl-sysinfo.1" \
        <(dpkg-deb -c "$deb")

    # dpkg installs and removes it cleanly in a private root.
    root=$scratch/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    dpkg --root="$root" --force-not-root "${dpkg_force[@]}" -i "$deb" >"$scratch/dpkg.log" 2>&1
    check_eq "dpkg -i exit status" "$?" 0
    check_eq "the packaged qvl-sysinfo runs" "$("$root/usr/bin/qvl-sysinfo" | wc -l)" 56
    dpkg --root="$root" --force-not-root "${dpkg_force[@]}" -r qvl-sysinfo >>"$scratch/dpkg.log" 2>&1
    check_eq "dpkg -r exit status" "$?" 0
    check_eq "dpkg -r leaves no file behind" "$(find "$root" -type f -not -path '*/var/lib/dpkg/*')" ""
    [ "$failed" = 0 ] || cat "$scratch/cpack.log" "$scratch/dpkg.log" >&2
else
    echo "NOTE: cpack or dpkg-deb is missing; the package was not checked"
fi
finish
