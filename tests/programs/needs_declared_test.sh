# SPDX-License-Identifier: MIT
# Debian's two packages in the list that depend on an isa-support package: libqt6webenginecore6
# on sse3-support and libvgdml1.2 on sse4.2-support. Debian's archive says their code needs
# that extension and no more, so each declaration holds against the code as consistent or,
# where the code needs more, under-claimed; never over-claimed. Downloaded with apt-get, so
# the test needs the package registry, and skips without it.
# Usage: needs_declared_test.sh QVL_NEEDS
source "$(dirname "$0")/lib.sh"
needs=$1
command -v apt-get >/dev/null || skip "apt-get is not here to download the packages"
"$needs" /dev/null 2>&1 | grep -q 'reads no archives' && skip "this build reads no archives"
(cd "$scratch" && apt-get download -q libqt6webenginecore6 libvgdml1.2) >/dev/null 2>&1 ||
    skip "apt-get download failed: no package registry here"
for package in libqt6webenginecore6:sse3-support libvgdml1.2:sse4.2-support; do
    name=${package%%:*}
    support=${package#*:}
    deb=$(ls "$scratch/${name}"_*_amd64.deb)
    "$needs" "$deb" >"$scratch/$name.txt"
    check_eq "$name: answered" "$?" 0
    verdict=$(sed -n "s|^declared: Debian Depends: $support ([a-z0-9_.]*) for .*: ||p" "$scratch/$name.txt")
    check "$name's $support holds against its code (got '$verdict')" \
        bash -c "[[ '$verdict' == consistent || '$verdict' == under-claimed ]]"
done
finish
