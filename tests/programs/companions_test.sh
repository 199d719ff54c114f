# SPDX-License-Identifier: MIT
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
check "qvl-cpuid-dump writes only leaf lines, then XCR0 at most, then its mode" \
    bash -c "sed '\$ { /^MODE: 64-bit\$/d }' '$scratch/own.txt' | sed '\$ { /^XCR0: [0-9A-F]\{16\}\$/d }' |
        grep -Evq '^CPUID [0-9A-F]{8}: [0-9A-F]{8}(-[0-9A-F]{8}){3}( \[SL 01\])?\$' && exit 1
        tail -n 1 '$scratch/own.txt' | grep -qx 'MODE: 64-bit'"
# OSXSAVE is leaf 1 ECX bit 27; XGETBV may be used, and XCR0 recorded, only when it is set.
leaf1_ecx=$(sed -n 's/^CPUID 00000001: [0-9A-F]*-[0-9A-F]*-\([0-9A-F]*\)-.*/\1/p' "$scratch/own.txt")
check_eq "an XCR0 line exactly when OSXSAVE is set" "$(grep -c '^XCR0: ' "$scratch/own.txt")" \
    "$(( (0x$leaf1_ecx >> 27) & 1 ))"
check_eq "qvl-cpuid-dump -- is accepted" "$("$dump" -- | "$replay" -)" "$("$sysinfo")"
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
    # A case naming the wrong thing must fail, so every case has a pattern to match.
    [ -n "$pattern" ] || { echo "FAILED: $what: no message pattern" >&2; failed=$((failed + 1)); }
    check_eq "$what: one line of message" "$(wc -l <"$scratch/stderr")" 1
    check "$what: message matches '$pattern'" grep -Eq "$pattern" "$scratch/stderr"
}
printf 'CPUID 00000000: 0000000D-68747541-444D4163-69746E65\nCPUID 00000001: 00600F20\n' \
    >"$scratch/malformed.txt"
: >"$scratch/empty.txt"
echo "CPUID 00000001: 00000612-00000000-00000000-0081F9FF" >"$scratch/no-leaf-0.txt"
printf 'processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme de pse\n' >"$scratch/cpuinfo.txt"
grep -v '^CPUID 00000007' "$data/dumps/intel-core-i7-6700k-cpu.txt" >"$scratch/no-leaf-7.txt"
gzip -c "$data/dumps/via-samuel.txt" >"$scratch/dump.gz"
expect_failure "missing file" 2 "cannot open $scratch/missing.txt" "$replay" "$scratch/missing.txt"
expect_failure "empty file name" 2 "cannot open '': " "$replay" ""
expect_failure "directory" 2 "cannot read $scratch" "$replay" "$scratch"
expect_failure "malformed record" 2 \
    'malformed.txt:2: not a CPUID record: "CPUID 00000001: 00600F20": column 25: expected 8 hex digits \(EBX\), as in CPUID LLLLLLLL: EAX-EBX-ECX-EDX$' \
    "$replay" "$scratch/malformed.txt"
# Near-records are named, not passed over to end in "leaf 00000001 is missing".
printf 'CPUID 00000000: 00000001-68747541-444D4163-69746E65\nCPUID 1: 00000F4A-00000800-00000000-078BFBFF\n' \
    >"$scratch/short-leaf.txt"
expect_failure "a leaf of fewer than 8 digits" 2 'short-leaf.txt:2: not a CPUID record: .*column 7: expected 8 hex digits \(leaf\)' \
    "$replay" "$scratch/short-leaf.txt"
tr 'CPUID' 'cpuid' <"$data/dumps/amd-k7-processor.txt" >"$scratch/lower.txt"
check_eq "the word CPUID in lower case" "$("$replay" "$scratch/lower.txt")" \
    "$("$replay" "$data/dumps/amd-k7-processor.txt")"
expect_failure "empty file" 2 "empty file" "$replay" "$scratch/empty.txt"
expect_failure "no leaf 0" 2 "no CPUID leaf 0" "$replay" "$scratch/no-leaf-0.txt"
expect_failure "no record at all" 2 'cpuinfo.txt: no CPUID records found; expected lines like "CPUID 00000000: \.\.\." \(qvl-cpuid-dump\), "basic_cpuid\[0\]=\.\.\." or "0x00000000 0x00: eax=0x\.\.\." \(cpuid -r\)$' \
    "$replay" "$scratch/cpuinfo.txt"
expect_failure "leaf 7 missing" 2 "no-leaf-7.txt: incomplete dump: leaf 00000007 is missing" \
    "$replay" "$scratch/no-leaf-7.txt"
expect_failure "compressed" 2 "dump.gz: compressed with gzip; .*zcat $scratch/dump.gz \| qvl-sysinfo-replay -$" \
    "$replay" "$scratch/dump.gz"
expect_failure "compressed, on standard input" 2 \
    "^qvl-sysinfo-replay: standard input: compressed with gzip; decompress it first with zcat$" \
    "$replay" - <"$scratch/dump.gz"
cp "$scratch/dump.gz" "$scratch/my dump.gz"
(cd "$scratch" && "$replay" "my dump.gz" 2>&1 >/dev/null | sed 's/.*e\.g\. //' >"$scratch/hint")
check_eq "the hint, pasted into a shell, replays the dump" \
    "$(cd "$scratch" && PATH=$(dirname "$replay"):$PATH sh "$scratch/hint")" \
    "$("$replay" "$data/dumps/via-samuel.txt")"
# Options are judged wherever they stand, and the one at fault is named.
via=$data/dumps/via-samuel.txt
expect_failure "unknown option" 2 "^qvl-sysinfo-replay: unexpected argument '--frobnicate'" \
    "$replay" --frobnicate "$via"
expect_failure "unknown option after another" 2 "^qvl-sysinfo-replay: unexpected argument '--frobnicate'" \
    "$replay" --json --frobnicate "$via"
expect_failure "unknown option after a file" 2 "^qvl-sysinfo-replay: unexpected argument '--frobnicate'" \
    "$replay" "$via" --frobnicate
expect_failure "an option-like file name before --" 2 "unexpected argument '-x.txt'" "$replay" -x.txt
expect_failure "dump with an argument" 2 "^qvl-cpuid-dump: unexpected argument 'extra'" "$dump" extra
expect_failure "dump with two arguments names the first" 2 "^qvl-cpuid-dump: unexpected argument 'one'" \
    "$dump" one two
expect_failure "dump with an argument after --" 2 "^qvl-cpuid-dump: unexpected argument 'extra'" \
    "$dump" -- extra
for args in "--json --help" "$via --help" "--json $via -h"; do
    # shellcheck disable=SC2086
    check "replay $args: help wins" bash -c "'$replay' $args | grep -q '^Usage: qvl-sysinfo-replay'"
done
check_eq "--version wins after a file" "$("$replay" "$via" --version)" "$("$replay" --version)"
# Several files, as head shows them, standard input under that name; a bad one among them is
# left out and named.
k7=$data/dumps/amd-k7-processor.txt
via=$data/dumps/via-samuel.txt
"$replay" "$k7" - "$via" <"$data/dumps/hygon-c86-7185-32-core-processor.txt" >"$scratch/several"
check_eq "several files: exit status" "$?" 0
check_eq "several files: each report under its name, one empty line between" \
    "$(cat "$scratch/several")" "==> $k7 <==
$("$replay" "$k7")

==> standard input <==
$("$replay" "$data/dumps/hygon-c86-7185-32-core-processor.txt")

==> $via <==
$("$replay" "$via")"
"$replay" "$k7" "$scratch/malformed.txt" "$via" >"$scratch/some-bad" 2>"$scratch/some-bad-err"
check_eq "a bad file among good: exit status" "$?" 2
check_eq "a bad file among good: the good ones reported" "$(cat "$scratch/some-bad")" "==> $k7 <==
$("$replay" "$k7")

==> $via <==
$("$replay" "$via")"
check_eq "a bad file among good: one message, naming it" "$(grep -c 'malformed.txt:2: ' "$scratch/some-bad-err")/$(wc -l <"$scratch/some-bad-err")" 1/1
"$replay" "$via" extra >/dev/null 2>"$scratch/extra-err"
check "a second, missing file is named" grep -q "^qvl-sysinfo-replay: cannot open extra: " "$scratch/extra-err"
cp "$via" "$scratch/-x.txt"
check_eq "-- ends the options" "$(cd "$scratch" && "$replay" -- -x.txt)" "$("$replay" "$via")"

# Other encodings of the same dump, as Windows tools write them.
for encoding in UTF-16LE UTF-16BE; do
    bom=$([ $encoding = UTF-16LE ] && printf '\\xff\\xfe' || printf '\\xfe\\xff')
    { printf "$bom"; sed 's/$/\r/' "$k7" | iconv -f ASCII -t $encoding; } >"$scratch/$encoding.txt"
    check_eq "replay of $encoding with a byte-order mark" "$("$replay" "$scratch/$encoding.txt")" \
        "$("$replay" "$k7")"
done

"$replay" >/dev/null 2>"$scratch/usage"
check_eq "no arguments: exit status" "$?" 2
check_eq "no arguments: says first that a FILE is missing" "$(head -n 1 "$scratch/usage")" \
    "qvl-sysinfo-replay: missing FILE operand"
check "no arguments: usage on standard error" grep -q "^Usage: qvl-sysinfo-replay \[--json\] \[--\] FILE\.\.\." "$scratch/usage"
for program in "$replay" "$dump"; do
    for option in -h --help; do
        check "$(basename "$program") $option: usage on standard output" \
            bash -c "'$program' $option 2>/dev/null | grep -q '^Usage: $(basename "$program")'"
    done
done

# A name's control bytes are escaped in the header, as in messages: one line, no escape
# sequence reaching the terminal.
odd_name=$(printf 'a\nb\033[2J.txt')
cp "$via" "$scratch/$odd_name"
check_eq "a header with control bytes in the name" \
    "$(cd "$scratch" && "$replay" "$odd_name" "$odd_name" | grep '^==>')" \
    "$(printf '==> a\\x0Ab\\x1B[2J.txt <==\n==> a\\x0Ab\\x1B[2J.txt <==')"

# A failed write is a failure, not a truncated success: it is named with its own errno (not
# one left over from a file that could not be opened), and nothing more is read.
write_failure() {  # write_failure DESCRIPTION EXPECTED_MESSAGE COMMAND... (run with stdout set up)
    local what=$1 message=$2
    shift 2
    check_eq "$what: exit status" "$status" 1
    check_eq "$what: the message" "$(cat "$scratch/write-err")" "$message"
}
many=()
for i in $(seq 100); do many+=("$data/dumps/amd-k7-processor.txt"); done
if [ -w /dev/full ]; then
    "$dump" >/dev/full 2>"$scratch/write-err"
    status=$? write_failure "qvl-cpuid-dump into a full device" \
        "qvl-cpuid-dump: cannot write standard output: No space left on device"
    "$replay" "$data/dumps/amd-k7-processor.txt" "$scratch/missing.txt" >/dev/full 2>/dev/null
    check_eq "qvl-sysinfo-replay into a full device" "$?" 1
    "$replay" "${many[@]}" "$scratch/missing.txt" >/dev/full 2>"$scratch/write-err"
    status=$? write_failure "the replay into a full device, then a missing file" \
        "qvl-sysinfo-replay: cannot write standard output: No space left on device"
fi
"$replay" "${many[@]}" "$scratch/missing.txt" >&- 2>"$scratch/write-err"
status=$? write_failure "the replay into a closed standard output" \
    "qvl-sysinfo-replay: cannot write standard output: Bad file descriptor"
# A closed pipe ends the companions by SIGPIPE, as it ends cat; where that signal is ignored,
# the write fails instead.
# The reader is gone before the replay starts, so that the first write fails, however small.
(trap '' PIPE && without_reader "$replay" "${many[@]}" "$scratch/missing.txt" 2>"$scratch/write-err")
status=$? write_failure "the replay into a pipe nobody reads, SIGPIPE ignored" \
    "qvl-sysinfo-replay: cannot write standard output: Broken pipe"

# Into a file or a pipe the reports go in large writes, not one per line.
if command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null; then
    strace -f -e trace=write -o "$scratch/writes" "$replay" "${many[@]}" >"$scratch/many-out" 2>/dev/null
    check "replay of 100 dumps into a file: a write per 64 KiB, not per line" \
        test "$(grep -c '^[0-9]* *write(1,' "$scratch/writes")" -le $(( $(wc -c <"$scratch/many-out") / 65536 + 1 ))
else
    echo "NOTE: strace is missing or cannot trace here; the size of writes was not checked"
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
