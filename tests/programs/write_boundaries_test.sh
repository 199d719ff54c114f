# SPDX-License-Identifier: MIT
# The report is flushed line by line: the banner goes out with the vendor line, then every
# line is one write(2) of its own, seen from outside with strace. A stream that stopped
# flushing would merge lines into fewer, longer writes.
# Usage: write_boundaries_test.sh QVL_SYSINFO
source "$(dirname "$0")/lib.sh"
bin=$1
command -v strace >/dev/null || skip "strace is not installed (Debian package strace)"
strace -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace processes here (ptrace denied)"

# LeakSanitizer cannot run under ptrace; the sanitizer build's other tests look for leaks.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    strace -qq -e trace=write -o "$scratch/trace" "$bin" >"$scratch/out"
check_eq "exit status under strace" "$?" 0
# Byte counts of the writes to standard output, against those the report's lines call for.
check_eq "one write for banner and vendor line, then one per line" \
    "$(sed -n 's/^write(1, .*) *= \([0-9]*\)$/\1/p' "$scratch/trace")" \
    "$(awk '{ n = length($0) + 1 } NR < 4 { first += n } NR == 4 { print first + n } NR > 4 { print n }' "$scratch/out")"
check_eq "56 lines" "$(wc -l <"$scratch/out")" 56
finish
