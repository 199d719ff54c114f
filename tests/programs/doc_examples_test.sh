# SPDX-License-Identifier: MIT
# The examples of the README and the manual pages, run: every "$ command" shown with output
# runs in a folder that holds the files the examples name (a fleet of recorded processors in
# hosts/, an old server's dump, a small ./app), and its first line of output must be the one
# shown. Where the output is this machine's own, its form is checked instead.
# Usage: doc_examples_test.sh SOURCE_DIR MAN_DIR BUILD_DIR
source "$(dirname "$0")/lib.sh"
source_dir=$1
man_dir=$2
build=$3
command -v python3 >/dev/null || skip "python3 is not installed; it reads the examples"
[ -x "$build/qvl-needs" ] || skip "qvl-needs is not built (no Zydis); the examples use it"
command -v gcc >/dev/null || skip "gcc is not installed; it builds the examples' ./app"

# The folder the examples run in. The fleet: db3, an AMD FX-9590 (x86-64-v2: no AVX2, BMI2
# or MOVBE; AES and PCLMULQDQ present), and web1, a Core i7-6700K (x86-64-v3, no AVX-512),
# each with the XCR0 a system that saves AVX state records; the old server's dump is the
# FX-9590's without XCR0.
work=$scratch/examples
mkdir -p "$work/hosts"
dumps=$source_dir/tests/data/dumps
for host in "db3 amd-fx-9590-eight-core-processor" "web1 intel-core-i7-6700k-cpu"; do
    read -r name dump <<<"$host"
    { cat "$dumps/$dump.txt"; printf 'XCR0: 0000000000000007\nMODE: 64-bit\n'; } >"$work/hosts/$name.cpuid"
done
cp "$dumps/amd-fx-9590-eight-core-processor.txt" "$work/old-server.cpuid"
gcc -O3 -mavx2 -o "$work/app" "$(dirname "$0")/needs/app.c" ||
    { check "the examples' ./app builds" false; finish; }
# ./app packaged with a dependency on sse4.2-support, for the artefact's example.
if command -v dpkg-deb >/dev/null; then
    mkdir -p "$scratch/pkg/DEBIAN" "$scratch/pkg/usr/bin"
    cp "$work/app" "$scratch/pkg/usr/bin/"
    printf 'Package: app\nVersion: 1\nArchitecture: amd64\nMaintainer: a <a@a>\nDepends: sse4.2-support\nDescription: an example\n' \
        >"$scratch/pkg/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$scratch/pkg" "$work/app_1_amd64.deb" >/dev/null
fi

# Each example: where it is, its command, and the first line shown after it (nothing where
# the example shows no output).
python3 - "$source_dir/README.md" "$man_dir"/*.1.in >"$scratch/examples.tsv" <<'PY'
import re, sys

def roff(line):
    for a, b in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(a, b)
    return line

def blocks(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    if path.endswith(".md"):
        block = []
        for line in lines + [""]:
            if line.startswith("    "):
                block.append(line[4:])
            elif block and line == "":
                yield block
                block = []
            elif block:
                yield block
                block = []
    else:
        inside, block = False, []
        for line in lines:
            if line == ".nf":
                inside, block = True, []
            elif line == ".fi" and inside:
                inside = False
                yield [roff(l) for l in block if not l.startswith(".")]
            elif inside:
                block.append(line)

for path in sys.argv[1:]:
    for block in blocks(path):
        for i, line in enumerate(block):
            if not line.startswith("$ "):
                continue
            following = block[i + 1] if i + 1 < len(block) else ""
            shown = "" if following.startswith("$ ") else following
            print(f"{path.rsplit('/', 1)[-1]}\t{line[2:]}\t{shown}")
PY
check "the examples are found" test "$(wc -l <"$scratch/examples.tsv")" -ge 20

# Examples whose first line is this machine's own: the form it must have.
level='(none|x86-64(-v[234])?)'
declare -A form=(
    ["qvl-isa-level"]="^$level\$"
    ["qvl-isa-level --features | grep -E '^(avx2|avx512f|avx512_vnni|amx_tile) '"]='^avx2 {16}(yes|no)$'
)
compared=0
while IFS=$'\t' read -r where command shown; do
    [ -n "$shown" ] || continue
    # The programs of this build stand first on the PATH. What is shown is standard output,
    # or standard error where an example writes nothing else (a fleet check's findings).
    (cd "$work" && PATH="$build:$PATH" bash -c "$command" >"$scratch/out" 2>"$scratch/err")
    actual=$(head -n 1 "$scratch/out")
    [ -s "$scratch/out" ] || actual=$(head -n 1 "$scratch/err")
    compared=$((compared + 1))
    if [ -n "${form[$command]:-}" ]; then
        check "$where: '$command': its first line has the form shown ($actual)" \
            grep -Eq "${form[$command]}" <<<"$actual"
    else
        check_eq "$where: '$command': its first line as shown" "$actual" "$shown"
    fi
done <"$scratch/examples.tsv"
echo "$compared examples with output compared"
check "examples with output are compared" test "$compared" -ge 8
finish
