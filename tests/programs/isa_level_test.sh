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

# A dump written here replays to this machine's level, XCR0 included; without its XCR0 line
# it is an older dump, which qvl-sysinfo-replay reports byte for byte as before.
"$dump" >"$scratch/here.cpuid"
check_eq "a dump of this machine: its level" "$("$level" "$scratch/here.cpuid" | head -n 1)" "$live"
grep -v '^XCR0: ' "$scratch/here.cpuid" >"$scratch/older.cpuid"
check_eq "an older dump: the replay is unchanged" "$("$replay" "$scratch/older.cpuid" | od -c)" \
    "$("$replay" "$scratch/here.cpuid" | od -c)"
check_eq "an older dump: the XCR0 is said to be missing" "$("$level" "$scratch/older.cpuid" | sed -n 3p)" \
    "XCR0 is not recorded: the system's state is not counted"

# The state the system enabled counts: a Skylake whose system saves no AVX state runs v2 only.
skylake=$dumps/intel-core-i7-6700k-cpu.txt
{ cat "$skylake"; echo "XCR0: 0000000000000003"; } >"$scratch/no-avx-state.cpuid"
check_eq "AVX state not enabled" "$("$level" "$scratch/no-avx-state.cpuid")" "x86-64-v2
x86-64-v3 needs XCR0.AVX (state the system has not enabled)"
check_eq "the recorded processors, one report each" "$("$level" "$skylake" "$dumps/amd-k7-processor.txt" |
    grep -v '^XCR0 is not recorded')" "==> $skylake <==
x86-64-v3
x86-64-v4 needs AVX512F AVX512BW AVX512CD AVX512DQ AVX512VL

==> $dumps/amd-k7-processor.txt <==
none
x86-64 needs LM FXSR SSE SSE2"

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
check_eq "--require v3: the host below it named, with what it lacks" "$(cat "$scratch/err")" \
    "qvl-isa-level: $dumps/amd-fx-9590-eight-core-processor.txt: x86-64-v2, not x86-64-v3: lacks AVX2 BMI2 MOVBE"
check_eq "--require v3: nothing on standard output" "$(cat "$scratch/out")" ""
require x86-64-v4 "${fleet[@]}"
check_eq "--require v4: status" "$status" 1
check_eq "--require v4: two hosts named" "$(cut -d: -f2 "$scratch/err" | tr -d ' ')" \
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
check_eq "--require without a LEVEL: status" "$?" 2
check "--require without a LEVEL: said so" grep -q "option '--require' needs a LEVEL" "$scratch/err"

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
