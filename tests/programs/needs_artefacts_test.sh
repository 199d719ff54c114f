# SPDX-License-Identifier: MIT
# qvl-needs on what people ship: a .deb made with dpkg-deb, .rpms made with rpmbuild, a wheel
# made with Python's zipfile, tar archives made with tar, and a directory, each holding a
# program built plainly and one built for x86-64-v3. What each must say follows from how it was made: the v3 build's loops
# use AVX2, so the artefact needs what it needs, and it alone sets that; a FIFO, a link out of
# the tree, an archive nested too deep and a decompression bomb are each named, and the rest
# answered.
# Usage: needs_artefacts_test.sh QVL_NEEDS
source "$(dirname "$0")/lib.sh"
needs=$1
declare -A verdict
sources=$(dirname "$0")/needs
command -v gcc >/dev/null || skip "gcc is not installed; it builds the programs qvl-needs reads"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed (Debian package dpkg)"
command -v python3 >/dev/null || skip "python3 is not installed; it makes the wheel"
"$needs" /dev/null 2>&1 | grep -q 'reads no archives' && skip "this build reads no archives"

gcc -O3 -o "$scratch/plain" "$sources/loops.c" -march=x86-64
gcc -O3 -o "$scratch/fast" "$sources/loops.c" -march=x86-64-v3
needs_avx2() { [[ $1 == x86-64-v3* || $1 == *avx2* ]]; }

# loops.c checks nothing of the processor: neither build has gated or unexplained code.
# A package: both programs, and a changelog compressed alone, as Debian ships one.
pkg=$scratch/pkg
mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/share/doc/demo"
printf 'Package: demo\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@t>\nDescription: d\n' \
    >"$pkg/DEBIAN/control"
cp "$scratch/plain" "$scratch/fast" "$pkg/usr/bin/"
echo "demo (1) unstable; urgency=low" | gzip -9n >"$pkg/usr/share/doc/demo/changelog.gz"
deb=$scratch/demo_1_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
"$needs" "$deb" >"$scratch/deb.txt" 2>"$scratch/deb.err"
check_eq "a .deb is answered" "$?" 0
first=$(head -n 1 "$scratch/deb.txt")
check "the .deb's first line is what its v3 program needs (got $first)" needs_avx2 "$first"
check_eq "the .deb's first line is its v3 program's own" "$first" \
    "$("$needs" "$scratch/fast" | head -n 1)"
check_eq "the .deb's counts" "$(sed -n 2p "$scratch/deb.txt")" \
    "deb, 2 objects: 2 always-run code alone, 0 with gated code, 0 with unexplained code"
check "the v3 program sets it" grep -qxF "set by: $deb:usr/bin/fast ($first)" "$scratch/deb.txt"
check "the plain one does not" bash -c "! grep -q 'set by: .*plain' '$scratch/deb.txt'"
check "each object is answered under its name" grep -qxF "==> $deb:usr/bin/plain <==" \
    "$scratch/deb.txt"
"$needs" --json "$deb" >"$scratch/deb.json"
check "the .deb's JSON ends in its artefact line" bash -c \
    "tail -n 1 '$scratch/deb.json' | grep -q '^{\"artefact\":\"$deb\",\"kind\":\"deb\",\"requirement\":\"$first\",\"objects\":{\"total\":2,'"
check_eq "each object has its own JSON line first" \
    "$(grep -c '^{"file":"'"$deb"':usr/bin/' "$scratch/deb.json")" 2

# A tar.gz holding a FIFO and, inside a tar.xz, the plain program: named through both.
mkdir -p "$scratch/inner" "$scratch/outer"
cp "$scratch/plain" "$scratch/inner/"
tar -C "$scratch/inner" -cJf "$scratch/outer/inner.tar.xz" plain
mkfifo "$scratch/outer/fifo"
tar -C "$scratch/outer" -czf "$scratch/outer.tar.gz" inner.tar.xz fifo
"$needs" "$scratch/outer.tar.gz" >"$scratch/tar.txt"
check_eq "a tar.gz with a FIFO is answered" "$?" 0
check_eq "the tar.gz's first line" "$(head -n 1 "$scratch/tar.txt")" x86-64
check "the nested program is named through both archives" grep -qxF \
    "==> $scratch/outer.tar.gz:inner.tar.xz:plain <==" "$scratch/tar.txt"
check "the FIFO is named" grep -qxF "passed by: $scratch/outer.tar.gz:fifo: a FIFO" \
    "$scratch/tar.txt"
check "it is a tar" bash -c "sed -n 2p '$scratch/tar.txt' | grep -q '^tar, 1 object: '"

# A wheel, made as Python's zipfile makes one.
python3 - "$scratch/demo-1-cp311-cp311-linux_x86_64.whl" "$scratch/fast" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[2], "demo/_fast.so")
    z.writestr("demo-1.dist-info/WHEEL", "Wheel-Version: 1.0\n")
PY
wheel=$scratch/demo-1-cp311-cp311-linux_x86_64.whl
"$needs" "$wheel" >"$scratch/whl.txt"
check "the wheel needs what its v3 program needs" needs_avx2 "$(head -n 1 "$scratch/whl.txt")"
check "it is a wheel" bash -c "sed -n 2p '$scratch/whl.txt' | grep -q '^wheel, 1 object: '"

# Archives nested six deep: the ones past the limit are named, not opened.
cp "$scratch/plain" "$scratch/level0"
name=level0
for k in 1 2 3 4 5 6; do
    tar -C "$scratch" -cf "$scratch/level$k" "$name"
    name=level$k
done
"$needs" "$scratch/level6" >"$scratch/deep.txt"
check "archives nested too deep are named" grep -q 'nested deeper than 4: not opened' \
    "$scratch/deep.txt"
check_eq "and nothing inside them is counted" "$(sed -n 2p "$scratch/deep.txt")" \
    "tar, 0 objects: 0 always-run code alone, 0 with gated code, 0 with unexplained code"

# A bomb: 300 MiB of zeros gzip to 300 KiB. The walk stops; what came before is answered.
truncate -s 300M "$scratch/zeros"
cp "$scratch/plain" "$scratch/a-first"
tar -C "$scratch" -czf "$scratch/bomb.tar.gz" a-first zeros
rm "$scratch/zeros"
"$needs" "$scratch/bomb.tar.gz" >"$scratch/bomb.txt" 2>"$scratch/bomb.err"
check_eq "a bomb is bad input" "$?" 2
check "it is named a bomb" grep -q 'decompression bomb' "$scratch/bomb.err"
check "what came before it is answered" grep -qxF "==> $scratch/bomb.tar.gz:a-first <==" \
    "$scratch/bomb.txt"

# The total bound, which the user sets: 3 MB that do not compress pass 64 MiB, not 1 MiB.
head -c 3000000 /dev/urandom >"$scratch/noise"
tar -C "$scratch" -cf "$scratch/noise.tar" noise plain
"$needs" --unpack-limit 1M "$scratch/noise.tar" >/dev/null 2>"$scratch/limit.err"
check_eq "past --unpack-limit: bad input" "$?" 2
check "it says how to raise it" grep -q 'unpacks more than 1 MiB in all (--unpack-limit raises' \
    "$scratch/limit.err"
check_eq "within --unpack-limit 64M: answered" \
    "$("$needs" --unpack-limit 64M "$scratch/noise.tar" | sed -n 2p)" \
    "tar, 1 object: 1 always-run code alone, 0 with gated code, 0 with unexplained code"
for size in 0G 5X 12 G -1M; do
    "$needs" --unpack-limit "$size" "$scratch/noise.tar" >/dev/null 2>&1
    check_eq "--unpack-limit '$size' is a usage error" "$?" 2
done

# Truncated halfway: bad input, named.
tar -C "$scratch" -czf "$scratch/whole.tar.gz" plain fast
head -c $(($(stat -c %s "$scratch/whole.tar.gz") / 2)) "$scratch/whole.tar.gz" \
    >"$scratch/half.tar.gz"
"$needs" "$scratch/half.tar.gz" >/dev/null 2>"$scratch/half.err"
check_eq "a truncated archive is bad input" "$?" 2
check "it says so" grep -qi 'truncated' "$scratch/half.err"

# A directory: its programs, the package inside it, a FIFO named, links not followed.
tree=$scratch/tree
mkdir -p "$tree/bin"
cp "$scratch/plain" "$tree/bin/"
cp "$deb" "$tree/"
ln -s /bin/ls "$tree/bin/ls"
ln -s "$tree/bin/plain" "$tree/bin/again"
mkfifo "$tree/pipe"
"$needs" "$tree" >"$scratch/dir.txt"
check_eq "a directory is answered" "$?" 0
check "it needs what the package's v3 program needs" needs_avx2 "$(head -n 1 "$scratch/dir.txt")"
check_eq "links are not followed: three objects" "$(sed -n 2p "$scratch/dir.txt")" \
    "directory, 3 objects: 3 always-run code alone, 0 with gated code, 0 with unexplained code"
check "the FIFO is named" grep -qxF "passed by: $tree/pipe: a FIFO" "$scratch/dir.txt"
check "the package's program is named through it" grep -qxF \
    "set by: $tree/demo_1_amd64.deb:usr/bin/fast ($(head -n 1 "$scratch/dir.txt"))" \
    "$scratch/dir.txt"
# Declarations made wrong on purpose. A library built for x86-64-v3 under glibc-hwcaps/x86-64-v2/
# dies on a v2 machine the loader picks it for (under-claimed); under x86-64-v3/ it is right;
# the baseline build under x86-64-v4/ is right but no better than the copy beside it. A
# package that depends on sse4.2-support but holds baseline code turns machines away
# (over-claimed).
gcc -O3 -shared -fPIC -o "$scratch/libplain.so" "$sources/loops.c" -march=x86-64
gcc -O3 -shared -fPIC -o "$scratch/libfast.so" "$sources/loops.c" -march=x86-64-v3
hw=$scratch/hw
lib=usr/lib/x86_64-linux-gnu
mkdir -p "$hw/DEBIAN" "$hw/$lib/glibc-hwcaps/x86-64-v2" "$hw/$lib/glibc-hwcaps/x86-64-v3" \
    "$hw/$lib/glibc-hwcaps/x86-64-v4"
printf 'Package: hw\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@t>\nDescription: d\n' \
    >"$hw/DEBIAN/control"
cp "$scratch/libplain.so" "$hw/$lib/libdemo.so.1"
cp "$scratch/libfast.so" "$hw/$lib/glibc-hwcaps/x86-64-v2/libdemo.so.1"
cp "$scratch/libfast.so" "$hw/$lib/glibc-hwcaps/x86-64-v3/libdemo.so.1"
cp "$scratch/libplain.so" "$hw/$lib/glibc-hwcaps/x86-64-v4/libdemo.so.1"
dpkg-deb --root-owner-group --build "$hw" "$scratch/hw.deb" >/dev/null
"$needs" "$scratch/hw.deb" >"$scratch/hw.txt"
for level in v2 v3 v4; do
    verdict[$level]=$(sed -n "s|^declared: glibc-hwcaps: $lib/glibc-hwcaps/x86-64-$level/ (x86-64-$level) for $scratch/hw.deb:$lib/glibc-hwcaps/x86-64-$level/libdemo.so.1: ||p" "$scratch/hw.txt")
done
check_eq "a v3 build under x86-64-v2/" "${verdict[v2]}" under-claimed
check_eq "a v3 build under x86-64-v3/" "${verdict[v3]}" consistent
check_eq "a baseline build under x86-64-v4/" "${verdict[v4]}" \
    "consistent; needs no more than the baseline copy beside it"

# A package whose v3 copy is where it belongs needs the baseline: the loader takes that copy
# only on a v3 machine. Its under-claimed copy under x86-64-v2/ is what raises hw.deb's.
ok=$scratch/hwok
mkdir -p "$ok/DEBIAN" "$ok/$lib/glibc-hwcaps/x86-64-v3"
sed 's/^Package: hw$/Package: hwok/' "$hw/DEBIAN/control" >"$ok/DEBIAN/control"
cp "$scratch/libplain.so" "$ok/$lib/libdemo.so.1"
cp "$scratch/libfast.so" "$ok/$lib/glibc-hwcaps/x86-64-v3/libdemo.so.1"
dpkg-deb --root-owner-group --build "$ok" "$scratch/hwok.deb" >/dev/null
check_eq "a v3 copy under x86-64-v3/ leaves the package at the baseline" \
    "$("$needs" "$scratch/hwok.deb" | head -n 1)" x86-64
check "a v3 copy under x86-64-v2/ does not" needs_avx2 "$(head -n 1 "$scratch/hw.txt")"

mkdir -p "$scratch/over/DEBIAN" "$scratch/over/usr/bin"
printf 'Package: over\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@t>\nDepends: libc6, sse4.2-support\nDescription: d\n' \
    >"$scratch/over/DEBIAN/control"
cp "$scratch/plain" "$scratch/over/usr/bin/"
dpkg-deb --root-owner-group --build "$scratch/over" "$scratch/over.deb" >/dev/null
"$needs" "$scratch/over.deb" >"$scratch/over.txt"
check "sse4.2-support over baseline code is over-claimed" grep -qxF \
    "declared: Debian Depends: sse4.2-support (sse4_2) for $scratch/over.deb:usr/bin/plain: over-claimed" \
    "$scratch/over.txt"
# Inside a directory, the package declares for itself, not for the programs beside it.
mkdir -p "$scratch/tree2"
cp "$scratch/over.deb" "$scratch/fast" "$scratch/tree2/"
"$needs" "$scratch/tree2" >"$scratch/tree2.txt"
check "a package in a directory declares nothing for the directory" bash -c \
    "! grep -q '^declared: Debian' '$scratch/tree2.txt'"
"$needs" --json "$scratch/over.deb" | tail -n 1 >"$scratch/over.json"
check "and so in JSON" grep -qF \
    '"declared":[{"source":"Debian Depends: sse4.2-support","claim":"sse4_2","covers":["'"$scratch/over.deb"':usr/bin/plain"],"verdict":"over-claimed","reference":' \
    "$scratch/over.json"
# .rpms built by rpmbuild for the sub-architectures RPM 4.18 knows, each holding the v3
# build: x86_64_v2 admits v2 machines, where it dies (under-claimed); x86_64_v3 is right.
if command -v rpmbuild >/dev/null; then
    top=$scratch/rpm
    mkdir -p "$top"
    printf '%s\n' 'Name: demo' 'Version: 1' 'Release: 1' 'Summary: d' 'License: MIT' \
        '%description' 'd' '%install' 'mkdir -p %{buildroot}/usr/bin' \
        "cp $scratch/fast %{buildroot}/usr/bin/fast" '%files' '/usr/bin/fast' \
        >"$top/demo.rpmbuild"
    for arch in x86_64_v2 x86_64_v3; do
        rpmbuild --define "_topdir $top" --define 'debug_package %{nil}' \
            --define '__strip /bin/true' --target "$arch" -bb "$top/demo.rpmbuild" \
            >"$scratch/rpmbuild.log" 2>&1
        check_eq "rpmbuild --target $arch" "$?" 0
        rpm=$top/RPMS/$arch/demo-1-1.$arch.rpm
        "$needs" "$rpm" >"$scratch/rpm.txt"
        verdict[$arch]=$(sed -n "s|^declared: RPM architecture: $arch (x86-64-v${arch##*_v}) for $rpm:usr/bin/fast: ||p" "$scratch/rpm.txt")
    done
    check_eq "an x86_64_v2 .rpm of v3 code" "${verdict[x86_64_v2]}" under-claimed
    check_eq "an x86_64_v3 .rpm of it" "${verdict[x86_64_v3]}" consistent
fi
# --on: each artefact held against recorded machines. The FX-9590 (Piledriver) has AVX but
# not AVX2; the Core i7-6700K (Skylake) has AVX2. So the package with the v3 build runs on
# the second alone, and the exit status says that one machine does not run it.
dumps=$QVL_TEST_DATA_DIR/dumps
fx=$dumps/amd-fx-9590-eight-core-processor.txt
skylake=$dumps/intel-core-i7-6700k-cpu.txt
"$needs" --on "$fx" "$skylake" -- "$deb" >"$scratch/on.txt"
check_eq "--on: a machine that does not run it makes the status 1" "$?" 1
lacks=$(sed -n "s|^on $fx: does not run it: lacks ||p" "$scratch/on.txt")
check "--on: the FX-9590 lacks AVX2 (got: $lacks)" grep -qw avx2 <<<"$lacks"
check "--on: and not AVX, FMA or POPCNT, which it has" bash -c "! grep -qwE 'avx|fma|popcnt' <<<'$lacks'"
check "--on: the Core i7-6700K runs it" grep -qxF "on $skylake: runs it" "$scratch/on.txt"
"$needs" --on "$skylake" -- "$deb" "$scratch/plain" >/dev/null
check_eq "--on: where every machine runs every file, the status is 0" "$?" 0
"$needs" --json --on "$fx" "$skylake" -- "$deb" >"$scratch/on.json"
check_eq "--on --json: one line for each machine" \
    "$(grep -c '^{"file":"'"$deb"'","machine":' "$scratch/on.json")" 2
check "--on --json: the FX-9590's" grep -qF \
    '{"file":"'"$deb"'","machine":"'"$fx"'","runs":false,"verdict":"does not run","lacks":["avx2"' \
    "$scratch/on.json"
"$needs" --on "$fx" "$scratch/plain" >/dev/null 2>"$scratch/on.err"
check_eq "--on without '--' is a usage error" "$?" 2
check_eq "--requirement: the files' requirement joined, alone" \
    "$("$needs" --requirement "$scratch/plain" "$deb")" "$first"
# Bad archives under memcheck, where valgrind can see the heap (a dynamic build): the
# truncated one, the nest too deep, the one with a FIFO; with the unpacking on a second
# thread.
needs_memcheck "$needs" "$scratch"/{half.tar.gz,level6,outer.tar.gz}

# A Go program built with GOAMD64=v3 says so in its build information, and its runtime
# refuses a machine below v3 (Go's cmd/go documentation): its requirement is that level, and
# the setting is consistent. The plain build's v1 is too.
if command -v go >/dev/null; then
    mkdir -p "$scratch/gohi"
    printf 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("hi") }\n' >"$scratch/gohi/main.go"
    printf 'module example.com/hi\n\ngo 1.19\n' >"$scratch/gohi/go.mod"
    (cd "$scratch/gohi" && export GOCACHE=$scratch/go-cache GOPATH=$scratch/go-path \
        GOPROXY=off GOTOOLCHAIN=local GOFLAGS=-trimpath &&
        GOAMD64=v3 go build -o "$scratch/gov3/hi" . && go build -o "$scratch/gov1/hi" .)
    tar -C "$scratch" -cf "$scratch/go.tar" gov3/hi gov1/hi
    "$needs" "$scratch/go.tar" >"$scratch/go.txt"
    check_eq "a GOAMD64=v3 program needs x86-64-v3" "$("$needs" "$scratch/gov3/hi" | head -n 1)" \
        x86-64-v3
    check "its setting is consistent" grep -qxF \
        "declared: Go GOAMD64=v3 (x86-64-v3) for $scratch/go.tar:gov3/hi: consistent" "$scratch/go.txt"
    check "the plain build's too" grep -qxF \
        "declared: Go GOAMD64=v1 (x86-64) for $scratch/go.tar:gov1/hi: consistent" "$scratch/go.txt"
fi
finish
