# SPDX-License-Identifier: MIT
# qvl-sysinfo-replay --json, read back by a real JSON parser (python3's json module): keys and
# their order, the features of every recorded processor against its expected report, names and
# bytes outside ASCII against Python's own UTF-8 decoding, and a bad file among good ones.
# Usage: replay_json_test.sh QVL_SYSINFO_REPLAY
source "$(dirname "$0")/lib.sh"
replay=$1
data=$QVL_TEST_DATA_DIR
command -v python3 >/dev/null || skip "python3 is not installed; it reads the JSON back"

# Every recorded processor in one run: one line per file, its features those of the expected
# report (which no part of this program made).
"$replay" --json "$data"/dumps/*.txt >"$scratch/all.jsonl"
check_eq "every dump: exit status" "$?" 0
check "every dump: one object per file, matching its expected report" python3 - "$data" \
    "$scratch/all.jsonl" <<'PY'
import json, os, sys
data, path = sys.argv[1], sys.argv[2]
dumps = sorted(os.listdir(os.path.join(data, "dumps")))
lines = open(path, "rb").read().split(b"\n")
assert lines[-1] == b"" and len(lines) == len(dumps) + 1, "one line per file"
keys = ["file", "vendor", "brand", "highest_basic_leaf", "highest_extended_leaf", "features"]
for dump, line in zip(dumps, lines):
    assert max(line) < 0x80, "pure ASCII"
    obj = json.loads(line)
    assert list(obj) == keys, list(obj)
    assert obj["file"] == os.path.join(data, "dumps", dump), obj["file"]
    expected = open(os.path.join(data, "expected", dump[:-4] + ".report"), encoding="latin-1").read().split("\n")
    assert obj["vendor"] == expected[0], (dump, obj["vendor"])
    assert obj["brand"] == expected[1], (dump, obj["brand"])
    rows = [(l[:12].strip(), l[12:] == " OK") for l in expected[2:] if l]
    assert list(obj["features"].items()) == rows, dump
    for leaf in ("highest_basic_leaf", "highest_extended_leaf"):
        value = obj[leaf]
        assert len(value) == 10 and value.startswith("0x") and value == value.lower(), value
        int(value, 16)
PY

# A made-up Intel processor: maxima 0xD and 0x80000004, and a brand holding a Latin-1 byte
# (not UTF-8), a control byte, a quote, a backslash and DEL: "Caf\xE9 \x01\"\\XYZ\x7F".
cat >"$scratch/odd-brand.txt" <<'DUMP'
CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69
CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF
CPUID 00000007: 00000000-029C67AF-00000000-00000000
CPUID 80000000: 80000004-00000000-00000000-00000000
CPUID 80000001: 00000000-00000000-00000121-2C100800
CPUID 80000002: E9666143-5C220120-7F5A5958-00000000
CPUID 80000003: 00000000-00000000-00000000-00000000
CPUID 80000004: 00000000-00000000-00000000-00000000
DUMP
"$replay" --json "$scratch/odd-brand.txt" >"$scratch/odd.jsonl"
check_eq "odd brand: exit status" "$?" 0
check "odd brand: decoded as Python decodes UTF-8, in pure ASCII" python3 - "$scratch/odd.jsonl" <<'PY'
import json, sys
raw = open(sys.argv[1], "rb").read()
assert raw.endswith(b"}\n") and raw.count(b"\n") == 1 and max(raw) < 0x80, raw
obj = json.loads(raw)
assert obj["vendor"] == "GenuineIntel", obj["vendor"]
brand = b'Caf\xe9 \x01"\\XYZ\x7f'.decode("utf-8", errors="replace")
assert obj["brand"] == brand, repr(obj["brand"])
# JSON would take DEL as it is; the format promises \uXXXX for everything outside 0x20-0x7E.
assert b'"caf\\ufffd \\u0001\\"\\\\xyz\\u007f"' in raw.lower(), raw
assert obj["highest_basic_leaf"] == "0x0000000d", obj["highest_basic_leaf"]
assert obj["highest_extended_leaf"] == "0x80000004", obj["highest_extended_leaf"]
# Leaf 1 ECX bit 28, leaf 7 EBX bits 5 and 29, and an AMD-only row on an Intel processor.
f = obj["features"]
assert (f["AVX"], f["AVX2"], f["SHA"], f["3DNOW"]) == (True, True, False, False), f
assert len(f) == 51 and all(isinstance(v, bool) for v in f.values())
PY

# File names as scripts get them back: valid UTF-8 as its characters, so that the name opens;
# anything else as Python's errors="replace" has it.
names=("ünïcødé-процессор.cpuid" "emoji-😀.cpuid" "$(printf 'latin1-caf\351.cpuid')"
    "$(printf 'cut-\342\202.cpuid')" "$(printf 'surrogate-\355\240\200.cpuid')"
    "$(printf 'overlong-\300\257.cpuid')" "$(printf 'tab\tand\033.cpuid')")
for name in "${names[@]}"; do cp "$data/dumps/via-samuel.txt" "$scratch/$name"; done
(cd "$scratch" && "$replay" --json "${names[@]}") >"$scratch/names.jsonl"
check_eq "names outside ASCII: exit status" "$?" 0
check "names outside ASCII: decoded as Python decodes them" python3 - "$scratch" "$scratch/names.jsonl" \
    "${names[@]}" <<'PY'
import json, os, sys
folder, path, names = sys.argv[1], sys.argv[2], [os.fsencode(n) for n in sys.argv[3:]]
raw = open(path, "rb").read()
assert max(raw) < 0x80, "pure ASCII"
objs = [json.loads(line) for line in raw.splitlines()]
assert [o["file"] for o in objs] == [n.decode("utf-8", errors="replace") for n in names], objs
for o, n in zip(objs, names):
    try:
        n.decode("utf-8")
    except UnicodeDecodeError:
        continue
    assert os.path.exists(os.path.join(folder, o["file"])), o["file"]
PY

# Old processors answer leaf 0x80000000 with their highest basic leaf's EAX (a Pentium III:
# 0x03020101): no extended range, so no extended maximum.
cat >"$scratch/pentium-iii.txt" <<'DUMP'
CPUID 00000000: 00000003-756E6547-6C65746E-49656E69
CPUID 00000001: 00000673-00000000-00000000-0387F9FF
CPUID 00000002: 03020101-00000000-00000000-0C040843
CPUID 00000003: 00000000-00000000-00000000-00000000
CPUID 80000000: 03020101-00000000-00000000-0C040843
DUMP
check_eq "junk in leaf 0x80000000: no extended maximum" \
    "$("$replay" --json "$scratch/pentium-iii.txt" | python3 -c 'import json,sys; print(json.load(sys.stdin)["highest_extended_leaf"])')" \
    0x00000000

# A bad file among good ones: a message for it, a line for every input in order, status 2.
printf 'CPUID 00000000: 0000000D\n' >"$scratch/bad.txt"
"$replay" --json "$scratch/odd-brand.txt" "$scratch/bad.txt" - <"$data/dumps/via-samuel.txt" \
    >"$scratch/mixed.jsonl" 2>"$scratch/mixed.err"
check_eq "a bad file among good: exit status" "$?" 2
check_eq "a bad file among good: one message, naming it" \
    "$(grep -c "bad.txt:1: not a CPUID record" "$scratch/mixed.err")/$(wc -l <"$scratch/mixed.err")" 1/1
check "a bad file among good: a line for each, the bad one with its error" python3 - "$scratch/mixed.jsonl" \
    "$(cat "$scratch/mixed.err")" <<'PY'
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1], "rb").read().splitlines()]
folder = sys.argv[1].rsplit("/", 1)[0]
assert [o["file"] for o in objs] == [folder + "/odd-brand.txt", folder + "/bad.txt", "-"], objs
assert list(objs[1]) == ["file", "error"], objs[1]
assert "qvl-sysinfo-replay: " + objs[1]["error"] == sys.argv[2], (objs[1], sys.argv[2])
assert objs[2]["vendor"] == "CentaurHauls" and objs[2]["brand"] == "VIA Samuel", objs[2]
PY
finish
