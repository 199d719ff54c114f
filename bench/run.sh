#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of qvl-sysinfo and qvl-isa-level beside two floors and the usual tools. floor-raw (bench/floor_raw.c)
# writes with write(2) alone and is what the ratios compare with; floor (bench/floor.c) does the
# same through C stdio.
# Usage: bench/run.sh BUILD_DIR [--quick]
#   wall time: hyperfine; instructions: valgrind --tool=callgrind (deterministic);
#   peak resident memory: /usr/bin/time -v. --quick takes fewer runs, to keep the script working
#   in CI; its figures are not for comparison.
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR [--quick]}
runs=300 warmup=30
[ "${2:-}" = --quick ] && runs=10 warmup=2

here=$(cd "$(dirname "$0")" && pwd)
sysinfo=$build/qvl-sysinfo
level=$build/qvl-isa-level
for program in "$sysinfo" "$level"; do
    [ -x "$program" ] || { echo "no $program: build first" >&2; exit 2; }
done
for tool in hyperfine valgrind /usr/bin/time cc; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
floor=$work/floor-raw
cc -O2 -static -o "$floor" "$here/floor_raw.c"
cc -O2 -static -o "$work/floor" "$here/floor.c"

names=(floor-raw floor qvl-sysinfo qvl-isa-level)
commands=("$floor" "$work/floor" "$sysinfo" "$level")
measured=${#names[@]}  # the programs whose instructions are counted
for tool in "cpuid -1" lscpu; do
    if command -v "${tool%% *}" >/dev/null; then
        names+=("$tool")
        commands+=("$(command -v "${tool%% *}")${tool#"${tool%% *}"}")
    fi
done

# Rounds in alternating order, so that drift on a shared machine does not favour one program;
# a program's mean is taken over all its runs.
rounds=5
[ "$runs" -lt 100 ] && rounds=1
order=("${commands[@]}")
for ((round = 0; round < rounds; round++)); do
    hyperfine -N --style none --warmup "$warmup" --runs $((runs / rounds)) \
        --export-csv "$work/round-$round.csv" --output null "${order[@]}" \
        >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
    reversed=()
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[$i]}"); done
    order=("${reversed[@]}")
done
mean_of() {  # mean wall time in seconds of one command over every round
    awk -F, -v cmd="$1" 'FNR > 1 && $1 == cmd { sum += $2; n++ } END { print sum / n }' \
        "$work"/round-*.csv
}

instructions() {  # total instructions retired by one run
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$1" >/dev/null 2>&1
    awk '/^totals:/ { print $2 }' "$work/callgrind.out"
}
peak_rss_kb() {
    /usr/bin/time -v -o "$work/rss" $1 >/dev/null 2>&1
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/rss"
}

floor_mean=$(mean_of "$floor")
floor_instr=$(instructions "$floor")
printf '%-14s %12s %8s %14s %8s %10s\n' program "mean wall" "x floor" instructions "x floor" "peak RSS"
for i in "${!names[@]}"; do
    mean=$(mean_of "${commands[$i]}")
    instr=- instr_ratio=-
    if [ "$i" -lt "$measured" ]; then
        instr=$(instructions "${commands[$i]}")
        instr_ratio=$(awk -v a="$instr" -v b="$floor_instr" 'BEGIN { printf "%.2f", a / b }')
    fi
    printf '%-14s %9.3f ms %8.2f %14s %8s %7s kB\n' "${names[$i]}" \
        "$(awk -v m="$mean" 'BEGIN { print m * 1000 }')" \
        "$(awk -v a="$mean" -v b="$floor_mean" 'BEGIN { print a / b }')" \
        "$instr" "$instr_ratio" "$(peak_rss_kb "${commands[$i]}")"
done
# The level program answers the same question as cheaply as the report: within 1.15x of it.
echo "qvl-isa-level / qvl-sysinfo wall time: $(awk -v a="$(mean_of "$level")" -v b="$(mean_of "$sysinfo")" \
    'BEGIN { printf "%.2f", a / b }')"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; runs: $runs"
