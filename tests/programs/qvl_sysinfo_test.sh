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

# A report cut short is no success: the reason on standard error and status 1. A reader that
# goes away ends the program by SIGPIPE, as it ends cat; where that signal is ignored, the
# write fails instead. Each pipe has lost its reader before the program starts.
write_failure() {  # write_failure DESCRIPTION STATUS EXPECTED_STATUS EXPECTED_MESSAGE
    check_eq "$1: exit status" "$2" "$3"
    check_eq "$1: the message" "$(cat "$scratch/err-write")" "$4"
}
without_reader "$bin" 2>"$scratch/err-write"
write_failure "into a pipe without a reader" "$?" $((128 + $(kill -l PIPE))) ""
(trap '' PIPE && without_reader "$bin" 2>"$scratch/err-write")
write_failure "into a pipe without a reader, SIGPIPE ignored" "$?" 1 \
    "qvl-sysinfo: cannot write standard output: Broken pipe"
"$bin" >&- 2>"$scratch/err-write"
write_failure "with standard output closed" "$?" 1 \
    "qvl-sysinfo: cannot write standard output: Bad file descriptor"
if [ -w /dev/full ]; then
    "$bin" >/dev/full 2>"$scratch/err-write"
    write_failure "into a full device" "$?" 1 \
        "qvl-sysinfo: cannot write standard output: No space left on device"
fi

finish
