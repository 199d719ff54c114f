# SPDX-License-Identifier: MIT
# Installs into a temporary DESTDIR and packages with CPack: the files, the manual pages as
# man renders them, and the installed programs; then this build's release artifact: the static
# build's archive, or the dynamic build's .deb with its metadata, lintian's verdict, and an
# install and removal by dpkg in a private root.
# Usage: install_test.sh BUILD_DIR VERSION [NEEDS_SHIPPED [NEEDS_INSTALLED]]
#   NEEDS_SHIPPED: ON where this build's package holds qvl-needs (Zydis built from source into
#   a static build, or Debian's Zydis in a dynamic one).
#   NEEDS_INSTALLED: ON where this build made qvl-needs, which cmake --install then installs.
source "$(dirname "$0")/lib.sh"
build=$1
version=$2
needs_shipped=${3:-OFF}
needs_installed=${4:-$needs_shipped}
shipped=(qvl-sysinfo qvl-cpuid-dump qvl-sysinfo-replay qvl-isa-level)
[ "$needs_shipped" = ON ] && shipped+=(qvl-needs)
programs=(qvl-sysinfo qvl-cpuid-dump qvl-sysinfo-replay qvl-isa-level)
[ "$needs_installed" = ON ] && programs+=(qvl-needs)
dest=$scratch/dest
prefix=/usr/local

DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1
check_eq "cmake --install exit status" "$?" 0
for program in "${programs[@]}"; do
    check "$program installed" test -x "$dest$prefix/bin/$program"
    page=$(ls "$dest$prefix/share/man/man1/$program.1"* 2>/dev/null | head -1)
    check "$program.1 installed" test -n "$page"
    if command -v man >/dev/null && [ -n "$page" ]; then
        MANWIDTH=80 man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/man-warnings"
        check_eq "$program.1 renders" "$?" 0
        check_eq "$program.1 renders without warnings" "$(cat "$scratch/man-warnings")" ""
        for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES AUTHORS COPYRIGHT; do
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
    # A table that runs past a page length must not break with an empty line at 80 columns.
    check_eq "the extension table has no empty line at 80 columns" \
        "$(MANWIDTH=80 man -l "$dest$prefix/share/man/man1/qvl-sysinfo.1"* 2>/dev/null |
            sed -n '/^ *Name  *Leaf/,/^ *XSAVE /p' | grep -c '^ *$')" 0
    # The month of SOURCE_DATE_EPOCH if set, else of the commit.
    epoch=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null)}
    for program in "${programs[@]}"; do
        check "$program.1's copyright line is the banner's" \
            grep -q "^ *Copyright (C) 2026 The qvl-sysinfo Authors" <(man_page "$program")
        [ -z "$epoch" ] || check "$program.1 is dated by the commit" \
            grep -q "$(LC_ALL=C date -u -d "@$epoch" '+%B %Y')" <(man_page "$program" | tail -n 1)
    done
    for program in "${programs[@]}"; do
        check "$program.1 says it ends on SIGPIPE" grep -q "SIGPIPE" <(man_page "$program")
    done
    for program in "${programs[@]}"; do
        [ "$program" = qvl-isa-level ] || check "$program.1 names qvl-isa-level(1) in SEE ALSO" \
            grep -q "qvl-isa-level(1)" <(man_page "$program" | sed -n '/^SEE ALSO/,$p')
        [ "$needs_installed" = OFF ] || [ "$program" = qvl-needs ] ||
            check "$program.1 names qvl-needs(1) in SEE ALSO" \
                grep -q "qvl-needs(1)" <(man_page "$program" | sed -n '/^SEE ALSO/,$p')
        check "$program.1 says what it tells of the operating system" \
            grep -q "operating system" <(man_page "$program" | tr -s ' \n' '  ')
    done
fi

check_eq "installed qvl-sysinfo prints 56 lines" "$("$dest$prefix/bin/qvl-sysinfo" | wc -l)" 56
for program in "${programs[@]:1}"; do
    check_eq "$program --version" "$("$dest$prefix/bin/$program" --version)" "$program $version"
done
check_eq "installed replay reads the installed dump tool's output" \
    "$("$dest$prefix/bin/qvl-cpuid-dump" | "$dest$prefix/bin/qvl-sysinfo-replay" -)" \
    "$("$dest$prefix/bin/qvl-sysinfo")"

# The release artifact of this build: the static build's archive, or the dynamic build's
# Debian package, made by CPack as the workflow presets make them: in the build folder, and
# nowhere else. A shared folder such as /tmp is no place to stage: another user may own it.
run_cpack() {
    touch "$scratch/before-cpack"
    (cd "$build" && cpack) >"$scratch/cpack.log" 2>&1
    check_eq "cpack exit status" "$?" 0
    check_eq "cpack wrote nothing into /tmp or \$TMPDIR" \
        "$(find /tmp "${TMPDIR:-/tmp}" -maxdepth 1 -newer "$scratch/before-cpack" -name '*qvl*' 2>/dev/null)" ""
    mkdir -p "$scratch/package"
    mv "$build"/qvl-sysinfo*.tar.gz "$build"/qvl-sysinfo*.deb "$scratch/package/" 2>/dev/null
}
if [ "${QVL_STATIC:-1}" = 1 ]; then
    run_cpack
    archive=$scratch/package/qvl-sysinfo-${version}-linux-x86_64.tar.gz
    top=qvl-sysinfo-${version}-linux-x86_64
    check "the archive is named after version and platform" test -f "$archive"
    # With qvl-needs comes Zydis, built into it, and so Zydis's licence.
    expected=("$top/LICENSE" "$top/README")
    [ "$needs_shipped" = ON ] && expected+=("$top/LICENSE.zydis")
    for program in "${shipped[@]}"; do
        expected+=("$top/bin/$program" "$top/share/man/man1/$program.1.gz")
    done
    check_eq "the archive holds the programs, the man pages, the licences and a README" \
        "$(tar -tzf "$archive" | grep -v '/$' | sort)" "$(printf '%s\n' "${expected[@]}" | sort)"
    check "every entry belongs to root" bash -c "! tar -tvzf '$archive' | grep -v ' root/root '"
    tar -xzf "$archive" -C "$scratch"
    check_eq "the unpacked qvl-sysinfo runs" "$("$scratch/$top/bin/qvl-sysinfo" | wc -l)" 56
    check "the unpacked programs are static" bash -c \
        "! file '$scratch/$top/bin/'* | grep -v 'statically linked'"
    # What the README tells a user of the unpacked folder works from there.
    check "the README names every program" bash -c \
        "for p in ${shipped[*]}; do grep -q \"bin/\$p \" '$scratch/$top/README' || exit 1; done"
    check "the README's MANPATH line finds the pages" bash -c \
        "cd '$scratch/$top' && MANPATH=\"\$PWD/share/man:\" man -w qvl-isa-level | grep -q '^$scratch/$top/share/man/man1/qvl-isa-level.1.gz\$'"
    [ "$failed" = 0 ] || cat "$scratch/cpack.log" >&2
elif command -v dpkg-deb >/dev/null; then
    run_cpack
    deb=$scratch/package/qvl-sysinfo_${version}_amd64.deb
    check "the .deb is named after package, version and architecture" test -f "$deb"
    field() { dpkg-deb -f "$deb" "$1"; }
    check_eq "Package" "$(field Package)" qvl-sysinfo
    check_eq "Version" "$(field Version)" "$version"
    check_eq "Architecture" "$(field Architecture)" amd64
    check_eq "Section" "$(field Section)" utils
    check "Maintainer is a name and an address" grep -Eq '^.+ <[^ >]+@[^ >]+>$' <<<"$(field Maintainer)"
    check "Description has a summary and a long text" test "$(field Description | wc -l)" -gt 2
    check "Depends, computed by dpkg-shlibdeps, names the C library" grep -q "libc6 (>= " <<<"$(field Depends)"
    [ "$needs_shipped" = ON ] && check "Depends names Debian's Zydis, which qvl-needs links" \
        grep -q "libzydis4.0 (>= " <<<"$(field Depends)"
    for file in ./usr/share/man/man1/qvl-sysinfo.1.gz ./usr/share/doc/qvl-sysinfo/copyright \
        ./usr/share/doc/qvl-sysinfo/changelog.gz; do
        check "the .deb holds $file" grep -q " $file\$" <(dpkg-deb -c "$deb")
    done
    dpkg-deb -x "$deb" "$scratch/unpacked"
    check "the copyright file is machine-readable" grep -q \
        '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
        "$scratch/unpacked/usr/share/doc/qvl-sysinfo/copyright"
    check_eq "the changelog is about this version" \
        "$(zcat "$scratch/unpacked/usr/share/doc/qvl-sysinfo/changelog.gz" | head -n 1)" \
        "qvl-sysinfo ($version) unstable; urgency=medium"
    if command -v lintian >/dev/null; then
        # Errors and warnings fail; information tags are listed in the log only.
        lintian --info --display-info "$deb" >"$scratch/lintian.log" 2>&1
        check_eq "lintian: no error or warning" "$(grep -E '^[EW]: ' "$scratch/lintian.log")" ""
    else
        echo "NOTE: lintian (Debian package lintian) is not installed; the package was not linted"
    fi

    # dpkg installs and removes it cleanly in a private root. That root has no packages at
    # all, so the dependencies checked above are forced.
    root=$scratch/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    dpkg --root="$root" --force-not-root --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1
    check_eq "dpkg -i exit status" "$?" 0
    check_eq "the packaged qvl-sysinfo runs" "$("$root/usr/bin/qvl-sysinfo" | wc -l)" 56
    [ "$needs_shipped" = ON ] && check_eq "the packaged qvl-needs answers for itself" \
        "$("$root/usr/bin/qvl-needs" "$root/usr/bin/qvl-needs" | head -n 1)" x86-64
    dpkg --root="$root" --force-not-root --force-depends -r qvl-sysinfo >>"$scratch/dpkg.log" 2>&1
    check_eq "dpkg -r exit status" "$?" 0
    check_eq "dpkg -r leaves no file behind" "$(find "$root" -type f -not -path '*/var/lib/dpkg/*')" ""
    [ "$failed" = 0 ] || cat "$scratch/cpack.log" "$scratch/dpkg.log" "$scratch/lintian.log" >&2
else
    echo "NOTE: dpkg-deb is missing; the Debian package was not checked"
fi
finish
