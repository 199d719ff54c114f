# SPDX-License-Identifier: MIT
# qvl-isa-level as users run it: on this machine against glibc's own answer, on recorded
# machines, with --require over a fleet of dumps, and as JSON read back by Python.
# Usage: isa_level_test.sh QVL_ISA_LEVEL QVL_CPUID_DUMP QVL_SYSINFO_REPLAY
source "$(dirname "$0")/lib.sh"
level=$1
dump=$2
replay=$3
data=$QVL_TEST_DATA_DIR
dumps=$data/dumps

"$level" >"$scratch/live"
check_eq "this machine: exit status" "$?" 0
live=$(head -n 1 "$scratch/live")
expected=$(glibc_level)
if [ -n "$expected" ]; then
    check_eq "this machine: the level glibc computes" "$live" "$expected"
else
    echo "NOTE: this glibc prints no isa_1 here (an unknown vendor?); the live level was not compared"
fi
case $live in
    x86-64-v4) check_eq "this machine: the top level says so" "$(sed -n 2p "$scratch/live")" \
        "x86-64-v4 is the highest level" ;;
    *) check "this machine: the second line names the next level" \
        grep -Eq '^x86-64-v[234] needs [A-Z0-9._ ]+' <(sed -n 2p "$scratch/live") ;;
esac
check_eq "this machine: two lines" "$(wc -l <"$scratch/live")" 2

# A dump written here replays to this machine's level, XCR0 included; without its XCR0 and
# MODE lines it is an older dump, which qvl-sysinfo-replay reports byte for byte as before.
"$dump" >"$scratch/here.cpuid"
check_eq "a dump of this machine: its level" "$("$level" "$scratch/here.cpuid" | head -n 1)" "$live"
grep -v '^XCR0: \|^MODE: ' "$scratch/here.cpuid" >"$scratch/older.cpuid"
check_eq "an older dump: the replay is unchanged" "$("$replay" "$scratch/older.cpuid" | od -c)" \
    "$("$replay" "$scratch/here.cpuid" | od -c)"
# OSXSAVE (leaf 1 ECX bit 27) says the system uses XSAVE, and so has an XCR0 to record.
leaf1_ecx=$(sed -n 's/^CPUID 00000001: [0-9A-F]*-[0-9A-F]*-\([0-9A-F]*\)-.*/\1/p' "$scratch/here.cpuid")
if [ $(( (0x$leaf1_ecx >> 27) & 1 )) = 1 ]; then
    check_eq "an older dump: the XCR0 is said to be missing" "$("$level" "$scratch/older.cpuid" | sed -n 3p)" \
        "XCR0 is not recorded: the system's state is not counted"
fi

# cpuid's raw records and its decoded summary in one file, as people save them: the summary's
# lines about XCR0 are text, and cpuid -r records no XCR0.
if command -v cpuid >/dev/null; then
    (cpuid -1 -r && cpuid -1) >"$scratch/both.txt"
    "$replay" "$scratch/both.txt" >/dev/null
    check_eq "cpuid -1 -r and cpuid -1 in one file: the replay's status" "$?" 0
    check_eq "cpuid -1 -r and cpuid -1 in one file: the level" \
        "$("$level" "$scratch/both.txt" | head -n 1)" "$("$level" "$scratch/older.cpuid" | head -n 1)"
else
    echo "NOTE: cpuid (Debian package cpuid) is not installed; its summary was not read"
fi

# The state the system enabled counts: a Skylake whose system saves no AVX state runs v2 only.
skylake=$dumps/intel-core-i7-6700k-cpu.txt
{ cat "$skylake"; echo "XCR0: 0000000000000003"; } >"$scratch/no-avx-state.cpuid"
check_eq "AVX state not enabled" "$("$level" "$scratch/no-avx-state.cpuid")" "x86-64-v2
x86-64-v3 needs XCR0.AVX (state the system has not enabled)"
# Only a system that uses XSAVE (OSXSAVE set, as on the Skylake, not on the K7) has an XCR0
# that a dump may lack.
check_eq "the recorded processors, one report each" "$("$level" "$skylake" "$dumps/amd-k7-processor.txt")" \
    "==> $skylake <==
x86-64-v3
x86-64-v4 needs AVX512F AVX512BW AVX512CD AVX512DQ AVX512VL (features the processor does not report)
XCR0 is not recorded: the system's state is not counted

==> $dumps/amd-k7-processor.txt <==
none
x86-64 needs LM FXSR SSE SSE2 (features the processor does not report)"

# An AVX-512 processor whose system saves the AVX state alone: the XCR0 line is read in any
# case; a line that cannot be read is an error here, where XCR0 counts, and text to the replay.
i9=$dumps/11th-gen-intel-core-i9-11900k.txt
{ cat "$i9"; echo "xcr0: 0000000000000007"; } >"$scratch/i9-lower-case.cpuid"
check_eq "a lower-case xcr0 line counts" "$("$level" "$scratch/i9-lower-case.cpuid")" "x86-64-v3
x86-64-v4 needs XCR0.OPMASK XCR0.ZMM_HI256 XCR0.HI16_ZMM (state the system has not enabled)"
{ cat "$i9"; echo "XCR0: zz"; } >"$scratch/i9-bad-xcr0.cpuid"
"$level" "$scratch/i9-bad-xcr0.cpuid" >"$scratch/out" 2>"$scratch/err"
check_eq "a malformed XCR0 line: the level's status" "$?" 2
check "a malformed XCR0 line: named as an XCR0 line" \
    grep -q "^qvl-isa-level: $scratch/i9-bad-xcr0.cpuid:[0-9]*: not an XCR0 line: \"XCR0: zz\"" "$scratch/err"
check_eq "a malformed XCR0 line: the replay passes over it" \
    "$("$replay" "$scratch/i9-bad-xcr0.cpuid"; echo "status $?")" "$("$replay" "$i9"; echo "status 0")"

# Standard input is read once, and named as head names it.
"$level" - - <"$skylake" >"$scratch/out" 2>"$scratch/err"
check_eq "'-' twice: status" "$?" 2
check_eq "'-' twice: the first read" "$(head -n 2 "$scratch/out")" "==> standard input <==
x86-64-v3"
check_eq "'-' twice: the second said to be read already" "$(cat "$scratch/err")" \
    "qvl-isa-level: standard input: already read at an earlier '-'"

# JSON Lines: keys in order, null for what is not there, a line for a bad input too.
printf 'CPUID 00000000: 0000000D\n' >"$scratch/bad.cpuid"
"$level" --json "$scratch/no-avx-state.cpuid" "$scratch/bad.cpuid" - <"$dumps/via-samuel.txt" \
    >"$scratch/levels.jsonl" 2>"$scratch/levels.err"
check_eq "--json with a bad input: exit status" "$?" 2
check "--json: one line per input, in order" python3 - "$scratch" "$scratch/levels.jsonl" <<'PY'
import json, sys
folder, path = sys.argv[1], sys.argv[2]
objs = [json.loads(line) for line in open(path, "rb").read().splitlines()]
assert [list(o) for o in objs] == [["file", "level", "cpu_level", "xcr0", "missing"],
                                   ["file", "error"],
                                   ["file", "level", "cpu_level", "xcr0", "missing"]], objs
assert objs[0] == {"file": folder + "/no-avx-state.cpuid", "level": "x86-64-v2",
                   "cpu_level": "x86-64-v3", "xcr0": "0x0000000000000003",
                   "missing": ["XCR0.AVX"]}, objs[0]
assert objs[1]["file"] == folder + "/bad.cpuid" and "not a CPUID record" in objs[1]["error"], objs[1]
assert objs[2] == {"file": "-", "level": "none", "cpu_level": "none", "xcr0": None,
                   "missing": ["LM", "CMOV", "FXSR", "SSE", "SSE2"]}, objs[2]
PY
check_eq "--json with a bad input: one message" "$(wc -l <"$scratch/levels.err")" 1
check "--json for this machine: file is null, the level the text gives" python3 -c '
import json, sys
o = json.loads(sys.argv[1])
assert o["file"] is None and o["level"] == sys.argv[2], o
' "$("$level" --json)" "$live"

# --require: nothing on standard output, a status, and each machine below the level named.
fleet=("$skylake" "$dumps/amd-fx-9590-eight-core-processor.txt" "$dumps/11th-gen-intel-core-i9-11900k.txt")
require() {  # require LEVEL ARGS...: sets out, err and status
    "$level" --require "$@" >"$scratch/out" 2>"$scratch/err"
    status=$?
}
require x86-64-v2 "${fleet[@]}"
check_eq "--require v2 of a v2+ fleet: status" "$status" 0
check_eq "--require v2: nothing written" "$(cat "$scratch/out" "$scratch/err")" ""
require x86-64-v3 "${fleet[@]}"
check_eq "--require v3 with one v2 host: status" "$status" 1
# These dumps record no XCR0: the hosts that pass are said to pass on their processor alone.
check_eq "--require v3: the host below it named, with what it lacks" "$(cat "$scratch/err")" \
    "qvl-isa-level: $skylake: meets x86-64-v3 on its processor's bits alone: XCR0 is not recorded
qvl-isa-level: $dumps/amd-fx-9590-eight-core-processor.txt: x86-64-v2, not x86-64-v3: lacks AVX2 BMI2 MOVBE (features the processor does not report)
qvl-isa-level: $i9: meets x86-64-v3 on its processor's bits alone: XCR0 is not recorded"
check_eq "--require v3: nothing on standard output" "$(cat "$scratch/out")" ""
"$level" --require=x86-64-v3 "${fleet[@]}" >"$scratch/out-equals" 2>"$scratch/err-equals"
check_eq "--require=LEVEL: status" "$?" 1
check_eq "--require=LEVEL: as --require LEVEL" "$(cat "$scratch/err-equals")" "$(cat "$scratch/err")"
"$level" --json=yes "$skylake" >/dev/null 2>"$scratch/err-equals"
check_eq "--json=VALUE: status" "$?" 2
check "--json=VALUE: said so" grep -q "option '--json' takes no value" "$scratch/err-equals"

# --require with --json: every machine's line, with whether it meets the level and what it lacks.
"$level" --json --require x86-64-v3 "${fleet[@]}" "$scratch/no-avx-state.cpuid" \
    >"$scratch/require.jsonl" 2>/dev/null
check_eq "--require --json: status" "$?" 1
check "--require --json: meets and lacks, last, on each line" python3 - "$scratch/require.jsonl" \
    "$dumps/amd-fx-9590-eight-core-processor.txt" <<'PY'
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1], "rb").read().splitlines()]
assert [list(o)[-2:] for o in objs] == [["meets", "lacks"]] * 4, objs
assert [(o["meets"], o["lacks"]) for o in objs] == [
    (True, []), (False, ["AVX2", "BMI2", "MOVBE"]), (True, []), (False, ["XCR0.AVX"])], objs
assert objs[1]["file"] == sys.argv[2] and objs[1]["level"] == "x86-64-v2", objs[1]
PY
require x86-64-v4 "${fleet[@]}"
check_eq "--require v4: status" "$status" 1
check_eq "--require v4: two hosts named" "$(grep -v 'XCR0 is not recorded' "$scratch/err" | cut -d: -f2 | tr -d ' ')" \
    "$skylake
$dumps/amd-fx-9590-eight-core-processor.txt"
require x86-64-v1 "$dumps/via-samuel.txt"
check_eq "--require x86-64-v1 of a 32-bit processor: status" "$status" 1
require x86-64-v3 "${fleet[@]}" "$scratch/bad.cpuid"
check_eq "--require with a bad input: status 2" "$status" 2
require x86-64-v5 "$skylake"
check_eq "--require an unknown level: status" "$status" 2
check_eq "--require an unknown level: the valid ones listed" "$(cat "$scratch/err")" \
    "qvl-isa-level: unknown level 'x86-64-v5'; the levels are x86-64 (or x86-64-v1), x86-64-v2, x86-64-v3 and x86-64-v4"
require "$live"
check_eq "--require this machine's own level: status" "$status" 0
"$level" --require >/dev/null 2>"$scratch/err"
check_eq "--require without a LIST: status" "$?" 2
check "--require without a LIST: said so" grep -q "option '--require' needs a LIST" "$scratch/err"

# Features: the table by name, for people and for scripts.
"$level" --features "$i9" >"$scratch/features" 2>"$scratch/err"
check_eq "--features: status" "$?" 0
check_eq "--features: the i9's AVX-512 VNNI, by Linux's name" "$(grep '^avx512_vnni ' "$scratch/features")" \
    "avx512_vnni         yes"
check_eq "--features: no AMX on the i9" "$(grep '^amx_tile ' "$scratch/features")" "amx_tile            no"
check_eq "--features: the state of AVX-512 not enabled" \
    "$("$level" --features "$scratch/i9-lower-case.cpuid" | grep '^avx512f ')" \
    "avx512f             not enabled (XCR0 lacks its state)"
check "--features: every line a name and its state, the XCR0 note last" python3 - "$scratch/features" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
assert lines[-1] == "XCR0 is not recorded: the system's state is not counted", lines[-1]
names = [l.split()[0] for l in lines[:-1]]
assert len(names) == len(set(names)) >= 200, len(names)
assert all(re.fullmatch(r"[a-z0-9_]{1,19} +(yes|no|not enabled \(XCR0 lacks its state\))(, version \d+)?", l)
           and len(l.split()[0]) + len(l) - len(l.lstrip()) <= 20 and l[19] == " " for l in lines[:-1]), lines
PY
"$level" --features "$skylake" "$i9" | grep '^==>' >"$scratch/headers"
check_eq "--features of two dumps: headed as the replay heads them" "$(cat "$scratch/headers")" \
    "==> $skylake <==
==> $i9 <=="
"$level" --features --json "$scratch/i9-lower-case.cpuid" "$scratch/bad.cpuid" >"$scratch/features.jsonl" 2>/dev/null
check_eq "--features --json with a bad input: status" "$?" 2
check "--features --json: keys in order, AVX-512 not enabled, a line for the bad input" \
    python3 - "$scratch/features.jsonl" <<'PY'
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1], "rb").read().splitlines()]
assert [list(o) for o in objs] == [["file", "features", "not_enabled", "xcr0", "avx10_version"],
                                   ["file", "error"]], objs
o = objs[0]
assert "avx512f" in o["not_enabled"] and "avx512_vnni" in o["not_enabled"], o
assert "avx2" in o["features"] and "avx512f" not in o["features"], o
assert o["xcr0"] == "0x0000000000000007" and o["avx10_version"] is None, o
PY
"$level" --features --require avx2 "$i9" >/dev/null 2>"$scratch/err"
check_eq "--features with --require: status" "$?" 2

# --require LIST: levels and features in any order and case, over a fleet.
require X86-64-V2,AES,Sse4.1,pclmulqdq "${fleet[@]}"
check_eq "--require a level and features, mixed case: status" "$status" 0
require sha_ni,x86-64-v2 "${fleet[@]}"
check_eq "--require sha_ni of a fleet with two hosts without it: status" "$status" 1
check_eq "--require sha_ni: the hosts without it named" "$(cat "$scratch/err")" \
    "qvl-isa-level: $skylake: lacks sha_ni (features the processor does not report)
qvl-isa-level: $dumps/amd-fx-9590-eight-core-processor.txt: lacks sha_ni (features the processor does not report)"
require x86-64-v3,sha_ni "$dumps/amd-fx-9590-eight-core-processor.txt"
check_eq "--require a level and a feature: both named" "$(cat "$scratch/err")" \
    "qvl-isa-level: $dumps/amd-fx-9590-eight-core-processor.txt: x86-64-v2, not x86-64-v3: lacks AVX2 BMI2 MOVBE (features the processor does not report); lacks sha_ni (features the processor does not report)"
"$level" --require avx512f,avx2 "$scratch/i9-lower-case.cpuid" >/dev/null 2>"$scratch/err"
check_eq "--require a feature whose state is not enabled: status" "$?" 1
check_eq "--require a feature whose state is not enabled: why" "$(cat "$scratch/err")" \
    "qvl-isa-level: $scratch/i9-lower-case.cpuid: lacks avx512f (state the system has not enabled)"
require avx2,avx512_vnnni "$skylake"
check_eq "--require an unknown feature: status" "$status" 2
check_eq "--require an unknown feature: pointed to --features" "$(cat "$scratch/err")" \
    "qvl-isa-level: unknown feature 'avx512_vnnni' in --require; did you mean avx512_vnni? 'qvl-isa-level --features' lists the features by name"
# Each --require adds to the requirement: the FX-9590 has AES but is x86-64-v2.
fx="$dumps/amd-fx-9590-eight-core-processor.txt"
for order in "x86-64-v3 aes" "aes x86-64-v3"; do
    read -r first second <<<"$order"
    "$level" --require "$first" --require="$second" "$fx" >/dev/null 2>"$scratch/err"
    check_eq "--require $first --require $second: both hold, status" "$?" 1
    check "--require $first --require $second: the level named" grep -q "not x86-64-v3: lacks AVX2" "$scratch/err"
done
require "x86-64-v2, aes ,pclmulqdq" "$fx"
check_eq "--require with spaces around the commas: status" "$status" 0
require "SHA,LZCNT" "$dumps/intel-core-i7-6700k-cpu.txt"
check_eq "--require with the report's names, as written: what it lacks" "$(cat "$scratch/err")" \
    "qvl-isa-level: $dumps/intel-core-i7-6700k-cpu.txt: lacks SHA (features the processor does not report)"
require "avx2," "$skylake"
check_eq "--require with an empty name: status" "$status" 2
check "--require with an empty name: said so" grep -q "empty name in the list 'avx2,'" "$scratch/err"
"$level" --json --require avx512_vnni "$skylake" "$i9" >"$scratch/out" 2>/dev/null
check_eq "--require a feature with --json: what each lacks" \
    "$(python3 -c 'import json,sys; print([(o["meets"], o["lacks"]) for o in map(json.loads, sys.stdin)])' <"$scratch/out")" \
    "[(False, ['avx512_vnni']), (True, [])]"

# A dump without the subleaf lines is an older dump: the replay's report is the same.
grep -v '\[SL 01\]' "$scratch/here.cpuid" >"$scratch/no-subleaves.cpuid"
check_eq "a dump without its subleaves: the replay is unchanged" \
    "$("$replay" "$scratch/no-subleaves.cpuid" | od -c)" "$("$replay" "$scratch/here.cpuid" | od -c)"

for option in --help -h; do
    check "$option: usage" bash -c "'$level' --json $option | grep -q '^Usage: qvl-isa-level'"
done
check_eq "--version" "$("$level" --version)" "qvl-isa-level $("$replay" --version | cut -d' ' -f2)"
"$level" --frobnicate >/dev/null 2>"$scratch/err"
check_eq "an unknown option: status" "$?" 2
check "an unknown option: named" grep -q "unexpected argument '--frobnicate'" "$scratch/err"
if [ -w /dev/full ]; then
    "$level" >/dev/full 2>"$scratch/err"
    check_eq "into a full device: status" "$?" 1
    check_eq "into a full device: why" "$(cat "$scratch/err")" \
        "qvl-isa-level: cannot write standard output: No space left on device"
fi
finish
