# SPDX-License-Identifier: MIT
# The Windows build, cross-compiled with MinGW-w64 and run under Wine: the same report as the
# native build on this machine, with CR LF line ends.
# Usage: windows_wine_test.sh SOURCE_DIR CROSS_BUILD_DIR QVL_SYSINFO QVL_SYSINFO_REPLAY QVL_ISA_LEVEL
#        [QVL_NEEDS]
source "$(dirname "$0")/lib.sh"
source_dir=$1
cross_dir=$2
native_sysinfo=$3
native_replay=$4
native_level=$5
native_needs=${6:-}
data=$QVL_TEST_DATA_DIR

command -v x86_64-w64-mingw32-g++ >/dev/null ||
    skip "no MinGW-w64 cross compiler (Debian package g++-mingw-w64-x86-64)"
command -v wine >/dev/null || skip "no Wine (Debian package wine64)"

cmake -S "$source_dir" -B "$cross_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" >"$scratch/cross.log" 2>&1 &&
    cmake --build "$cross_dir" >>"$scratch/cross.log" 2>&1 ||
    { cat "$scratch/cross.log"; echo "FAILED: the cross build"; exit 1; }

# One quiet prefix for the whole run: creating one takes seconds. The server is started
# persistent: by default it exits 3 s after its last program, and a program (or winepath)
# started while it shuts down can fail with no output, which made this test flaky.
export WINEDEBUG=-all WINEPREFIX="$scratch/wine-prefix"
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$scratch"' EXIT
mkdir -p "$WINEPREFIX"
: >"$scratch/wine-stderr"
wineserver -p
wineboot --init >/dev/null 2>&1
# What Wine says on standard error is kept, and shown if a check fails.
win() { wine "$@" 2>>"$scratch/wine-stderr"; }
# Wine maps drive Z: to /; no Wine program is needed to name a file.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
with_crlf() { sed 's/$/\r/'; }

for exe in qvl-sysinfo qvl-cpuid-dump qvl-sysinfo-replay qvl-isa-level; do
    check_eq "$exe.exe needs only system DLLs" \
        "$(x86_64-w64-mingw32-objdump -p "$cross_dir/$exe.exe" | awk '/DLL Name/ { print $3 }' |
            tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')" "kernel32.dll msvcrt.dll "
done

win "$cross_dir/qvl-sysinfo.exe" >"$scratch/report"
check_eq "qvl-sysinfo.exe exit status" "$?" 0
check_eq "the native report, with CR LF" "$(od -An -c "$scratch/report")" \
    "$("$native_sysinfo" | with_crlf | od -An -c)"
check_eq "arguments change nothing" "$(win "$cross_dir/qvl-sysinfo.exe" -h extra | od -An -c)" \
    "$(od -An -c "$scratch/report")"

win "$cross_dir/qvl-cpuid-dump.exe" >"$scratch/dump.txt"
check_eq "qvl-cpuid-dump.exe exit status" "$?" 0
check_eq "its dump replays to the native report" "$("$native_replay" "$scratch/dump.txt")" \
    "$("$native_sysinfo")"

# The level, XCR0 included (XGETBV under MinGW), as the Linux program sees this machine.
win "$cross_dir/qvl-isa-level.exe" >"$scratch/level"
check_eq "qvl-isa-level.exe exit status" "$?" 0
check_eq "qvl-isa-level.exe: the Linux program's answer, with CR LF" "$(od -An -c "$scratch/level")" \
    "$("$native_level" | with_crlf | od -An -c)"
check_eq "qvl-isa-level.exe --json: the same XCR0" \
    "$(win "$cross_dir/qvl-isa-level.exe" --json | grep -o '"xcr0":[^,]*')" \
    "$("$native_level" --json | grep -o '"xcr0":[^,]*')"
win "$cross_dir/qvl-isa-level.exe" --require x86-64-v4 "$(windows_path "$data/dumps/amd-fx-9590-eight-core-processor.txt")"
check_eq "qvl-isa-level.exe --require above a dump's level: status" "$?" 1

i9_dump=$data/dumps/11th-gen-intel-core-i9-11900k.txt
check_eq "qvl-isa-level.exe --features of a dump: the Linux build's answer" \
    "$(win "$cross_dir/qvl-isa-level.exe" --features "$(windows_path "$i9_dump")" | od -An -c)" \
    "$("$native_level" --features "$i9_dump" | with_crlf | od -An -c)"
win "$cross_dir/qvl-isa-level.exe" --require=avx512_vnni,SHA_NI "$(windows_path "$i9_dump")"
check_eq "qvl-isa-level.exe --require of features a dump has: status" "$?" 0
sed 's/$/\r/' "$data/dumps/amd-fx-9590-eight-core-processor.txt" >"$scratch/crlf-dump.txt"
for file in "$data"/dumps/*.txt "$scratch/crlf-dump.txt"; do
    win "$cross_dir/qvl-sysinfo-replay.exe" "$(windows_path "$file")" >"$scratch/replayed"
    check_eq "replay.exe $(basename "$file"): exit status" "$?" 0
    check_eq "replay.exe $(basename "$file")" "$(od -An -c "$scratch/replayed")" \
        "$("$native_replay" "$file" | with_crlf | od -An -c)"
done
# What Windows PowerShell 5.1 writes for `qvl-cpuid-dump.exe > dump.txt`: UTF-16LE with a
# byte-order mark and CR LF, read from a file and from standard input.
{ printf '\xff\xfe'; sed 's/$/\r/' "$data/dumps/intel-core-i7-6700k-cpu.txt" | iconv -f ASCII -t UTF-16LE; } \
    >"$scratch/utf16le-dump.txt"
expected=$("$native_replay" "$data/dumps/intel-core-i7-6700k-cpu.txt" | with_crlf | od -An -c)
win "$cross_dir/qvl-sysinfo-replay.exe" "$(windows_path "$scratch/utf16le-dump.txt")" >"$scratch/replayed"
check_eq "replay.exe of a UTF-16LE dump" "$(od -An -c "$scratch/replayed")" "$expected"
win "$cross_dir/qvl-sysinfo-replay.exe" - <"$scratch/utf16le-dump.txt" >"$scratch/replayed"
check_eq "replay.exe of a UTF-16LE dump on standard input" "$(od -An -c "$scratch/replayed")" "$expected"

win "$cross_dir/qvl-sysinfo-replay.exe" 'C:\no\such\dump.txt' >"$scratch/out"
check_eq "replay.exe of a missing file: exit status" "$?" 2

# Names outside the ANSI code page open, and show in UTF-8; wildcards are expanded, as cmd and
# PowerShell leave them to the program.
mkdir -p "$scratch/lab"
cp "$data/dumps/via-samuel.txt" "$scratch/lab/процессор.cpuid"
cp "$data/dumps/amd-k7-processor.txt" "$scratch/lab/k7.cpuid"
win "$cross_dir/qvl-sysinfo-replay.exe" "$(windows_path "$scratch/lab/процессор.cpuid")" >"$scratch/replayed"
check_eq "replay.exe of a Cyrillic name" "$(od -An -c "$scratch/replayed")" \
    "$("$native_replay" "$data/dumps/via-samuel.txt" | with_crlf | od -An -c)"
lab=$(windows_path "$scratch/lab")
check_eq "replay.exe with a wildcard: one report per file, named in UTF-8" \
    "$(win "$cross_dir/qvl-sysinfo-replay.exe" "$lab\*.cpuid" | tr -d '\r' | grep '^==>')" \
    "==> $lab\k7.cpuid <==
==> $lab\процессор.cpuid <=="
check_eq "replay.exe --json: the Cyrillic name as characters" \
    "$(win "$cross_dir/qvl-sysinfo-replay.exe" --json "$lab\п*.cpuid" | grep -o '"file":"[^"]*"')" \
    "\"file\":\"$(sed 's/\\/\\\\/g' <<<"$lab")\\\\\\u043f\\u0440\\u043e\\u0446\\u0435\\u0441\\u0441\\u043e\\u0440.cpuid\""
check_eq "replay.exe with a wildcard that matches nothing: no such file" \
    "$(wine "$cross_dir/qvl-sysinfo-replay.exe" "$lab\nomatch*.cpuid" 2>&1 >/dev/null | tr -d '\r')" \
    "qvl-sysinfo-replay: cannot open $lab\nomatch*.cpuid: No such file or directory"
# No zcat on Windows: the hint says what the file is and that it must be decompressed.
gzip -c "$data/dumps/via-samuel.txt" >"$scratch/lab/dump.gz"
check_eq "replay.exe of a gzip file: the hint names no POSIX tool" \
    "$(wine "$cross_dir/qvl-sysinfo-replay.exe" "$lab\dump.gz" 2>&1 >/dev/null | tr -d '\r')" \
    "qvl-sysinfo-replay: $lab\dump.gz: compressed with gzip; decompress it first"

# The year follows TZ. A fixed instant just before New Year in UTC, where zones disagree.
if command -v faketime >/dev/null; then
    instant='2026-12-31 23:30:00 UTC'
    for zone in KIR-14 HST+10 UTC0; do
        check_eq "year in TZ=$zone" \
            "$(TZ=$zone faketime "$instant" wine "$cross_dir/qvl-sysinfo.exe" 2>/dev/null |
                sed -n 2p | tr -d '\r')" \
            "Copyright (C) $(TZ=$zone faketime "$instant" date +%Y) The qvl-sysinfo Authors"
    done
    check "the zones chosen disagree on the year" \
        test "$(TZ=KIR-14 faketime "$instant" date +%Y)" != "$(TZ=HST+10 faketime "$instant" date +%Y)"
else
    echo "NOTE: faketime is not installed; the year was checked only against today's date"
    check_eq "year" "$(win "$cross_dir/qvl-sysinfo.exe" | sed -n 2p | tr -d '\r')" \
        "Copyright (C) $(date +%Y) The qvl-sysinfo Authors"
fi

# qvl-needs.exe, where Zydis's source was given to the build: the Linux program's answer on the
# same files, ELF and PE (the Windows programs just built among them), but for the file's
# name, which each writes as its system names it.
if [ -x "$cross_dir/qvl-needs.exe" ] && [ -n "$native_needs" ]; then
    for file in /lib/x86_64-linux-gnu/libc.so.6 /usr/lib/x86_64-linux-gnu/libcrypto.so.3 \
        "$cross_dir/qvl-sysinfo.exe" "$cross_dir/qvl-needs.exe"; do
        [ -r "$file" ] || continue
        check_eq "qvl-needs.exe --json --functions $(basename "$file"): the Linux answer" \
            "$(win "$cross_dir/qvl-needs.exe" --json --functions "$(windows_path "$file")" |
                tr -d '\r' | sed 's/^{"file":"[^"]*",//')" \
            "$("$native_needs" --json --functions "$file" | sed 's/^{"file":"[^"]*",//')"
    done
    check_eq "qvl-needs.exe: the requirement first, with CR LF" \
        "$(win "$cross_dir/qvl-needs.exe" "$(windows_path /lib/x86_64-linux-gnu/libc.so.6)" | head -n 1 | od -An -c)" \
        "$("$native_needs" /lib/x86_64-linux-gnu/libc.so.6 | head -n 1 | with_crlf | od -An -c)"
else
    echo "NOTE: qvl-needs.exe was not built (set QVL_ZYDIS_SOURCE to Zydis's source: apt-get source zydis)"
fi

[ "$failed" = 0 ] || { echo "Wine's standard error:"; cat "$scratch/wine-stderr"; } >&2
finish
