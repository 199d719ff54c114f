#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvl-needs on a large library beside its floor (bench/needs_floor.c: map the file, decode
# every instruction of its code sections with Zydis, read only the ISA set) and objdump -d.
# Wall time must stay within 2x the floor's, measured in the same run; peak RSS within 1.5x
# the file plus 64 MB. objdump's time is a figure, not a limit.
# Usage: bench/needs.sh QVL_NEEDS [FILE] [--quick]   (FILE: Debian's libLLVM-15.so.1)
#   --quick takes fewer runs and leaves objdump out, to keep the script working in CI.
set -euo pipefail
needs=${1:?usage: bench/needs.sh QVL_NEEDS [FILE] [--quick]}
file=/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1
quick=0
for argument in "${@:2}"; do
    if [ "$argument" = --quick ]; then quick=1; else file=$argument; fi
done
[ -x "$needs" ] || { echo "no $needs: build first" >&2; exit 2; }
[ -r "$file" ] || { echo "no $file (Debian package libllvm15)" >&2; exit 2; }
for tool in hyperfine /usr/bin/time cc; do
    command -v "$tool" >/dev/null || { echo "bench/needs.sh needs $tool" >&2; exit 2; }
done

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/needs-floor" "$here/needs_floor.c" -lZydis

runs=6
[ "$quick" = 1 ] && runs=2
# One hyperfine run times both, one after the other, so that both see the same machine.
hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv "$work/times.csv" \
    --output null "$work/needs-floor $file" "$needs $file" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
mean_of() { awk -F, -v cmd="$1" 'FNR > 1 && $1 == cmd { print $2 }' "$work/times.csv"; }
peak_rss_kb() {
    /usr/bin/time -v -o "$work/rss" "$@" >/dev/null 2>&1
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/rss"
}
floor=$(mean_of "$work/needs-floor $file")
mine=$(mean_of "$needs $file")
size_kb=$(( $(stat -c %s "$file") / 1024 ))
rss=$(peak_rss_kb "$needs" "$file")
limit=$(( size_kb * 3 / 2 + 64 * 1024 ))
echo "file: $file, $size_kb kB"
printf 'floor          %8.3f s\n' "$floor"
printf 'qvl-needs      %8.3f s  %s kB peak RSS\n' "$mine" "$rss"
echo "qvl-needs / floor wall time: $(awk -v a="$mine" -v b="$floor" 'BEGIN { printf "%.2f", a / b }') (at most 2)"
echo "qvl-needs peak RSS: $rss kB of at most $limit kB"
if [ "$quick" = 0 ] && command -v objdump >/dev/null; then
    start=$(date +%s.%N)
    objdump -d "$file" >/dev/null
    objdump_time=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
    echo "objdump -d / qvl-needs wall time: $(awk -v a="$objdump_time" -v b="$mine" 'BEGIN { printf "%.1f", a / b }')"
fi
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; runs: $runs"
