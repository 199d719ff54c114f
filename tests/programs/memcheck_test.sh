# SPDX-License-Identifier: MIT
# valgrind memcheck over the four programs, with the replay and the level on every recorded
# dump: no error, and nothing left allocated at exit. valgrind sees the heap of dynamically
# linked programs only, so this runs in a build with QVL_SYSINFO_STATIC=OFF.
# Usage: memcheck_test.sh QVL_SYSINFO QVL_CPUID_DUMP QVL_SYSINFO_REPLAY QVL_ISA_LEVEL
source "$(dirname "$0")/lib.sh"
[ "${QVL_STATIC:-1}" = 1 ] &&
    skip "valgrind cannot see the heap of static programs; run the dynamic build (cmake --preset dynamic)"
[ "${QVL_SANITIZED:-0}" = 1 ] && skip "valgrind cannot run sanitizer builds; run the dynamic build"
command -v valgrind >/dev/null || skip "valgrind is not installed"
sysinfo=$1
dump=$2
replay=$3
level=$4

memcheck() {  # memcheck DESCRIPTION COMMAND...
    local what=$1
    shift
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=all --error-exitcode=99 --log-file="$scratch/memcheck.log" \
        "$@" >/dev/null 2>&1
    local status=$?
    check_eq "$what: no memcheck error or leak" "$status" 0
    [ "$status" = 0 ] || cat "$scratch/memcheck.log" >&2
    check "$what: all heap blocks were freed" grep -q "All heap blocks were freed" "$scratch/memcheck.log"
}

memcheck "qvl-sysinfo" "$sysinfo"
memcheck "qvl-cpuid-dump" "$dump"
memcheck "qvl-isa-level" "$level"
for file in "$QVL_TEST_DATA_DIR"/dumps/*.txt; do
    memcheck "replay $(basename "$file")" "$replay" "$file"
    memcheck "level of $(basename "$file")" "$level" --json "$file"
done
printf 'CPUID 00000000: 0000000D-68747541\n' >"$scratch/bad.txt"
valgrind --leak-check=full --errors-for-leak-kinds=all --error-exitcode=99 \
    --log-file="$scratch/memcheck.log" "$replay" "$scratch/bad.txt" >/dev/null 2>&1
check_eq "replay of a malformed dump: status 2 with no memcheck error" "$?" 2
finish
