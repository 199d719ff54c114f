# SPDX-License-Identifier: MIT
# qvl-sysinfo as a user runs it: line count, year, arguments, redirections, exit status.
# Usage: qvl_sysinfo_test.sh PATH_TO_QVL_SYSINFO
source "$(dirname "$0")/lib.sh"
bin=$1

"$bin" >"$scratch/out" 2>"$scratch/err"
check_eq "exit status" "$?" 0
check_eq "56 lines" "$(wc -l <"$scratch/out")" 56
check_eq "nothing on standard error" "$(cat "$scratch/err")" ""
check_eq "first banner line" "$(sed -n 1p "$scratch/out")" "qvl-sysinfo: system information utility"
check_eq "empty third line" "$(sed -n 3p "$scratch/out")" ""
check "every feature line is a name in 12 columns and a mark" \
    bash -c "tail -n 51 '$scratch/out' | grep -Evq '^ *[^ ]+ (OK|-)\$' && exit 1;
             tail -n 51 '$scratch/out' | awk 'length(\$0) != (/ OK\$/ ? 15 : 14) { exit 1 }'"

# The year is the local one: zones far apart disagree around New Year, and must agree with date.
for zone in UTC0 LINT-14 HST+10 Europe/Berlin; do
    check_eq "year in TZ=$zone" "$(TZ=$zone "$bin" | sed -n 2p)" \
        "Copyright (C) $(TZ=$zone date +%Y) The qvl-sysinfo Authors"
done

"$bin" --help -h extra 'argument with spaces' >"$scratch/with-args"
check_eq "arguments change nothing" "$(cat "$scratch/with-args")" "$(cat "$scratch/out")"
check_eq "a pipe carries the same text as a file" "$("$bin" | cat)" "$(cat "$scratch/out")"
if command -v script >/dev/null; then
    # On a terminal; the terminal itself turns each newline into CR LF.
    check_eq "a terminal shows the same text as a file" \
        "$(script -qec "$bin" /dev/null </dev/null | tr -d '\r')" "$(cat "$scratch/out")"
fi

# Output errors never change the exit status, and never kill the process.
"$bin" | head -1 >/dev/null
check_eq "exit status into a pipe closed early" "${PIPESTATUS[0]}" 0
# A pipe whose reader is gone before the first write, so that no timing decides the outcome.
perl -e 'pipe(my $r, my $w) or die; close $r; open(STDOUT, ">&", $w) or die; exec @ARGV' "$bin"
check_eq "exit status into a pipe without a reader" "$?" 0
"$bin" >&- 2>"$scratch/err-closed"
check_eq "exit status with standard output closed" "$?" 0
check_eq "no message with standard output closed" "$(cat "$scratch/err-closed")" ""
if [ -w /dev/full ]; then
    "$bin" >/dev/full 2>"$scratch/err-full"
    check_eq "exit status with a full device" "$?" 0
    check_eq "no message with a full device" "$(cat "$scratch/err-full")" ""
fi

finish
