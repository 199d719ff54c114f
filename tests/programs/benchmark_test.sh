# SPDX-License-Identifier: MIT
# Keeps bench/run.sh working. It checks that every figure is there, never what it is.
# Usage: benchmark_test.sh SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/lib.sh"
for tool in hyperfine valgrind; do
    command -v "$tool" >/dev/null || skip "$tool is not installed; bench/run.sh needs it"
done
[ "${QVL_SANITIZED:-0}" = 1 ] && skip "valgrind cannot run sanitizer builds; run the default build"
[ -x /usr/bin/time ] || skip "/usr/bin/time (Debian package time) is not installed"

"$1/bench/run.sh" "$2" --quick >"$scratch/out" 2>"$scratch/err"
check_eq "bench/run.sh exit status" "$?" 0
cat "$scratch/out" "$scratch/err"
number='[0-9]+(\.[0-9]+)?'
for row in floor-raw floor qvl-sysinfo qvl-isa-level; do
    check "row $row has time, ratio, instructions, ratio and RSS" grep -Eq \
        "^$row +$number ms +$number +[0-9]+ +$number +[0-9]+ kB\$" "$scratch/out"
done
check "the level program's wall time against the report's" grep -Eq \
    "^qvl-isa-level / qvl-sysinfo wall time: $number\$" "$scratch/out"
check "row lscpu has time and RSS" grep -Eq "^lscpu +$number ms +$number +- +- +[0-9]+ kB\$" \
    "$scratch/out"
finish
