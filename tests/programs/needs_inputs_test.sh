# SPDX-License-Identifier: MIT
# qvl-needs on files that are not what it reads, or that lie about themselves: each is named
# with what is wrong, in text and JSON, and the good file among them is still answered. Under
# valgrind (where it can see the program's heap) none of them reads outside the file.
# Usage: needs_inputs_test.sh QVL_NEEDS
source "$(dirname "$0")/lib.sh"
needs=$1
command -v python3 >/dev/null || skip "python3 is not installed; it makes the bad files"

good=$scratch/good
cp "$needs" "$good"
: >"$scratch/empty"
echo "just text" >"$scratch/text"
head -c 200 "$needs" >"$scratch/truncated-elf"
head -c 4 "$needs" >"$scratch/elf-magic-alone"
mkfifo "$scratch/fifo"
python3 - "$needs" "$scratch" <<'PY'
import struct, sys
program, out = sys.argv[1], sys.argv[2]
elf = bytearray(open(program, "rb").read())
# The same file claiming to be for AArch64 (e_machine 183).
struct.pack_into("<H", elf, 18, 183)
open(out + "/aarch64-elf", "wb").write(elf)
# Section headers that lie past the end.
elf = bytearray(open(program, "rb").read())
struct.pack_into("<Q", elf, 40, len(elf) + 4096)
open(out + "/headers-beyond-elf", "wb").write(elf)

def pe(machine, raw_at):
    """A PE32+ image with one section whose raw data starts at raw_at."""
    image = bytearray(0x400)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x80)
    image[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, 0x84, machine, 1, 0, 0, 0, 240, 0x22)
    struct.pack_into("<H", image, 0x98, 0x20B)
    struct.pack_into("<I", image, 0x98 + 16, 0x1000)      # AddressOfEntryPoint
    struct.pack_into("<Q", image, 0x98 + 24, 0x140000000)  # ImageBase
    struct.pack_into("<I", image, 0x98 + 108, 16)          # NumberOfRvaAndSizes
    section = 0x98 + 240
    image[section:section + 8] = b".text\0\0\0"
    struct.pack_into("<IIII", image, section + 8, 0x10, 0x1000, 0x200, raw_at)
    struct.pack_into("<I", image, section + 36, 0x60000020)
    image[0x200:0x201] = b"\xC3"
    return image
open(out + "/i386-pe", "wb").write(pe(0x14C, 0x200))
open(out + "/section-beyond-pe", "wb").write(pe(0x8664, 0x10000))
open(out + "/small-pe", "wb").write(pe(0x8664, 0x200))
PY

expect() {  # expect NAME MESSAGE: qvl-needs on it fails with exactly that message
    "$needs" "$scratch/$1" >"$scratch/out" 2>"$scratch/err"
    check_eq "$1: status" "$?" 2
    check_eq "$1: what is wrong" "$(cat "$scratch/err")" "qvl-needs: $2"
    check_eq "$1: nothing on standard output" "$(cat "$scratch/out")" ""
}
expect empty "$scratch/empty: empty file"
expect text "$scratch/text: not an ELF or PE file"
expect elf-magic-alone "$scratch/elf-magic-alone: truncated: the ELF header is cut short"
expect truncated-elf "$scratch/truncated-elf: truncated: section headers beyond the end of the file"
expect aarch64-elf "$scratch/aarch64-elf: an ELF file for AArch64"
expect headers-beyond-elf "$scratch/headers-beyond-elf: truncated: section headers beyond the end of the file"
expect i386-pe "$scratch/i386-pe: a PE file for 32-bit x86 (i386)"
expect section-beyond-pe "$scratch/section-beyond-pe: truncated: section .text beyond the end of the file"
expect missing "cannot open $scratch/missing: No such file or directory"

# Files that are no regular files: a FIFO without a writer would block the open, a device
# would be read without end. Each is named at once, and the good file after them answered.
timeout 60 "$needs" "$scratch/fifo" /dev/zero "$good" >"$scratch/out" 2>"$scratch/err"
check_eq "a FIFO and a device: status" "$?" 2
check_eq "a FIFO and a device: each named" "$(cat "$scratch/err")" \
    "qvl-needs: $scratch/fifo: a FIFO, not a regular file
qvl-needs: /dev/zero: a character device, not a regular file"
check_eq "a FIFO and a device: the good file answered" "$(head -n 1 "$scratch/out")" "==> $good <=="

# '-' reads standard input, piped or redirected, as the file itself; a second '-' has nothing
# left to read, and standard input larger than its limit is refused.
"$needs" --json "$good" >"$scratch/direct.json"
cat "$good" | "$needs" --json - >"$scratch/piped.json"
check_eq "'-' piped: status" "$?" 0
check_eq "'-' piped: the file's answer" "$(cut -d, -f2- "$scratch/piped.json")" "$(cut -d, -f2- "$scratch/direct.json")"
check_eq "'-' piped: named -" "$(cut -d, -f1 "$scratch/piped.json")" '{"file":"-"'
"$needs" --json - - <"$good" >"$scratch/twice.jsonl" 2>"$scratch/err"
check_eq "'-' twice: status" "$?" 2
check_eq "'-' twice: redirected, the first answered as the file" \
    "$(head -n 1 "$scratch/twice.jsonl" | cut -d, -f2-)" "$(cut -d, -f2- "$scratch/direct.json")"
check_eq "'-' twice: the second said to be read" "$(cat "$scratch/err")" \
    "qvl-needs: standard input: already read at an earlier '-'"
timeout 120 "$needs" - </dev/zero >/dev/null 2>"$scratch/err"
check_eq "'-' from an endless device: status" "$?" 2
check_eq "'-' from an endless device: its limit said" "$(cat "$scratch/err")" \
    "qvl-needs: standard input: larger than 1 GiB"

"$needs" "$scratch/small-pe" >"$scratch/out"
check_eq "a PE file of one RET: status" "$?" 0
check_eq "a PE file of one RET: needs x86-64" "$(head -n 1 "$scratch/out")" x86-64

# One good file among bad ones: answered, in order, with a line per file in JSON.
"$needs" --json "$scratch/empty" "$good" "$scratch/aarch64-elf" >"$scratch/mixed.jsonl" 2>"$scratch/err"
check_eq "a good file among bad ones: status" "$?" 2
check_eq "a good file among bad ones: two messages" "$(wc -l <"$scratch/err")" 2
check "a good file among bad ones: a JSON line each, in order" python3 - "$scratch/mixed.jsonl" "$good" <<'PY'
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1], "rb").read().splitlines()]
assert [list(o) for o in objs] == [["file", "error"],
                                   ["file", "format", "requirement", "marker", "gated",
                                    "unexplained", "used", "undecoded", "runs_here", "verdict"],
                                   ["file", "error"]], objs
assert objs[1]["file"] == sys.argv[2] and objs[1]["format"] == "elf", objs[1]
assert objs[1]["requirement"].startswith("x86-64"), objs[1]
assert objs[2]["error"].endswith("an ELF file for AArch64"), objs[2]
PY

needs_memcheck "$needs" "$scratch"/{empty,text,truncated-elf,aarch64-elf,headers-beyond-elf,i386-pe,section-beyond-pe,small-pe}
finish
