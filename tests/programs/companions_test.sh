# qvl-cpuid-dump and qvl-sysinfo-replay as users run them.
# Usage: companions_test.sh QVL_SYSINFO QVL_CPUID_DUMP QVL_SYSINFO_REPLAY
source "$(dirname "$0")/lib.sh"
sysinfo=$1
dump=$2
replay=$3
data=$QVL_TEST_DATA_DIR
banner="qvl-sysinfo: system information utility
Copyright (C) $(date +%Y) The qvl-sysinfo Authors
"

# Every recorded processor, through the real binary: banner, then the expected report.
for file in "$data"/dumps/*.txt; do
    name=$(basename "$file" .txt)
    check_eq "replay $name" "$("$replay" "$file")" "$banner
$(cat "$data/expected/$name.report")"
    check_eq "replay $name from standard input" "$("$replay" - <"$file")" "$("$replay" "$file")"
done
sed 's/$/\r/' "$data/dumps/intel-core-i7-6700k-cpu.txt" >"$scratch/crlf.txt"
check_eq "replay a dump with CRLF line ends" "$("$replay" "$scratch/crlf.txt")" \
    "$("$replay" "$data/dumps/intel-core-i7-6700k-cpu.txt")"

# Round trips on this machine, through our capture tool and through one we did not write.
"$dump" >"$scratch/own.txt"
check_eq "qvl-cpuid-dump exit status" "$?" 0
check "qvl-cpuid-dump writes only leaf lines" \
    bash -c "! grep -Evq '^CPUID [0-9A-F]{8}: [0-9A-F]{8}(-[0-9A-F]{8}){3}\$' '$scratch/own.txt'"
check_eq "replay of qvl-cpuid-dump" "$("$replay" "$scratch/own.txt")" "$("$sysinfo")"
if command -v cpuid >/dev/null; then
    cpuid -r >"$scratch/cpuid-r.txt"
    check_eq "replay of cpuid -r" "$("$replay" "$scratch/cpuid-r.txt")" "$("$sysinfo")"
else
    echo "NOTE: cpuid (Debian package cpuid) is not installed; its round trip was not checked"
fi

# Bad input: one line on standard error naming the problem, nothing on standard output, 2.
expect_failure() {  # expect_failure DESCRIPTION STATUS MESSAGE_PATTERN COMMAND...
    local what=$1 status=$2 pattern=$3
    shift 3
    "$@" >"$scratch/stdout" 2>"$scratch/stderr"
    check_eq "$what: exit status" "$?" "$status"
    check_eq "$what: standard output" "$(cat "$scratch/stdout")" ""
    check_eq "$what: one line of message" "$(wc -l <"$scratch/stderr")" 1
    check "$what: message matches '$pattern'" grep -Eq "$pattern" "$scratch/stderr"
}
printf 'CPUID 00000000: 0000000D-68747541-444D4163-69746E65\nCPUID 00000001: 00600F20\n' \
    >"$scratch/malformed.txt"
: >"$scratch/empty.txt"
echo "CPUID 00000001: 00000612-00000000-00000000-0081F9FF" >"$scratch/no-leaf-0.txt"
expect_failure "missing file" 2 "cannot open $scratch/missing.txt" "$replay" "$scratch/missing.txt"
expect_failure "directory" 2 "cannot read $scratch" "$replay" "$scratch"
expect_failure "malformed record" 2 "malformed.txt:2: malformed CPUID record" \
    "$replay" "$scratch/malformed.txt"
expect_failure "empty file" 2 "empty file" "$replay" "$scratch/empty.txt"
expect_failure "no leaf 0" 2 "no CPUID leaf 0" "$replay" "$scratch/no-leaf-0.txt"
expect_failure "unknown option" 2 "" "$replay" --frobnicate
expect_failure "dump with an argument" 2 "" "$dump" extra
"$replay" >/dev/null 2>"$scratch/usage"
check_eq "no arguments: exit status" "$?" 2
check "no arguments: usage on standard error" grep -q "^Usage: qvl-sysinfo-replay FILE" "$scratch/usage"
for program in "$replay" "$dump"; do
    for option in -h --help; do
        check "$(basename "$program") $option: usage on standard output" \
            bash -c "'$program' $option 2>/dev/null | grep -q '^Usage: $(basename "$program")'"
    done
done

# Writing into a full device is a failure, not a truncated success.
if [ -w /dev/full ]; then
    "$dump" >/dev/full 2>/dev/null
    check_eq "qvl-cpuid-dump into a full device" "$?" 1
    "$replay" "$data/dumps/amd-k7-processor.txt" >/dev/full 2>/dev/null
    check_eq "qvl-sysinfo-replay into a full device" "$?" 1
fi

# A gigabyte of noise streams through in bounded memory and ends in a clean error. Peak memory
# under the sanitizers moves with the machine, so bounded means: a gigabyte takes no more than
# a megabyte does, give or take a little. The uninstrumented program must also stay small.
if [ -x /usr/bin/time ]; then
    noise_peak_kb() {  # noise_peak_kb BYTES: sets `peak`, the replay's peak RSS on that much noise
        head -c "$1" /dev/urandom | /usr/bin/time -f '%M' -o "$scratch/rss" "$replay" - \
            >"$scratch/noise-out" 2>"$scratch/noise-err"
        check_eq "noise of $1 bytes: exit status" "${PIPESTATUS[1]}" 2
        check_eq "noise of $1 bytes: standard output" "$(cat "$scratch/noise-out")" ""
        peak=$(tail -n 1 "$scratch/rss")
    }
    noise_peak_kb 1M
    small=$peak
    noise_peak_kb 1G
    large=$peak
    check "noise: peak memory on 1 GB ($large kB) within 2 MB of that on 1 MB ($small kB)" \
        test "$large" -le $((small + 2048))
    if [ "${QVL_SANITIZED:-0}" != 1 ]; then
        check "noise: peak memory under 16 MB ($large kB)" test "$large" -lt 16384
    fi
else
    echo "NOTE: /usr/bin/time (Debian package time) is not installed; the noise check was not run"
fi

finish
