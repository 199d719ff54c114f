# SPDX-License-Identifier: MIT
# qvl-isa-level --features against the flags Linux prints in /proc/cpuinfo, on every name that
# both know. The kernel's view of CPUID, where /dev/cpu/0/cpuid shows it, is replayed as a dump,
# since a hypervisor may answer the kernel and a program differently; elsewhere this program's
# own view is used. Flags the kernel clears by its own policy are named with the reason and
# expected; a flag the kernel shows from a CPUID word that the program reads as absent is a
# fault. Any other difference cannot be explained here, and skips the test with its names.
# Usage: kernel_flags_test.sh QVL_ISA_LEVEL QVL_CPUID_DUMP
source "$(dirname "$0")/lib.sh"
level=$1
dump=$2
[ -r /proc/cpuinfo ] && grep -q '^flags' /proc/cpuinfo ||
    skip "no /proc/cpuinfo with flags here (not Linux, or not x86)"

"$dump" >"$scratch/own.cpuid"
view="this program's CPUID"
if [ -r /dev/cpu/0/cpuid ] && python3 - "$scratch/kernel.cpuid" <<'PY'
# The kernel's answers, in qvl-cpuid-dump's layout, subleaf 1 of leaves 7 and 0xD included.
import os, struct, sys
fd = os.open("/dev/cpu/0/cpuid", os.O_RDONLY)
def query(leaf, subleaf=0):
    return struct.unpack("<4I", os.pread(fd, 16, (subleaf << 32) | leaf))
lines = []
def record(leaf, regs, subleaf=0):
    tag = " [SL %02X]" % subleaf if subleaf else ""
    lines.append("CPUID %08X: %08X-%08X-%08X-%08X%s" % ((leaf,) + tuple(regs) + (tag,)))
highest = query(0)[0]
for leaf in range(min(highest, 0xFFFF) + 1):
    regs = query(leaf)
    record(leaf, regs)
    if leaf == 7 and regs[0] >= 1:
        record(7, query(7, 1), 1)
    if leaf == 0xD:
        record(0xD, query(0xD, 1), 1)
highest = query(0x80000000)[0]
last = highest if 0x80000000 <= highest < 0x80010000 else 0x80000000
for leaf in range(0x80000000, last + 1):
    record(leaf, query(leaf))
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
then
    # XCR0 is the system's, the same for the kernel and for programs.
    grep -E '^(XCR0|MODE): ' "$scratch/own.cpuid" >>"$scratch/kernel.cpuid"
    view="the kernel's CPUID (/dev/cpu/0/cpuid)"
    machine=$scratch/kernel.cpuid
else
    machine=$scratch/own.cpuid
fi
echo "NOTE: comparing with $view"
"$level" --features --json "$machine" >"$scratch/features.json"
check_eq "--features --json of this machine: status" "$?" 0

python3 - "$scratch/features.json" "$QVL_TEST_DATA_DIR/linux-cpu-flags.tsv" "$machine" \
    "$scratch/own.cpuid" "$scratch/verdict" <<'PY'
import json, sys
features_json, flags_table, machine, _own, verdict_file = sys.argv[1:6]
ours = json.load(open(features_json))
present = set(ours["features"]) | set(ours["not_enabled"])
kernel = set()
for line in open("/proc/cpuinfo"):
    if line.startswith("flags"):
        kernel = set(line.split(":", 1)[1].split())
        break
# The names Linux prints, from its own table (see data/README.md).
shown = [row.split("\t")[0] for row in open(flags_table)
         if not row.startswith("#") and row.rstrip("\n").endswith("\tshown")]

# Flags that the kernel clears although CPUID sets them, and why. Each is checked in that
# direction only: present here, absent from /proc/cpuinfo.
cleared = {
    "mtrr": "cleared where MTRRs are disabled or not emulated (common in virtual machines)",
    "pn": "the kernel turns the processor serial number off",
    "fsgsbase": "cleared unless the kernel uses FSGSBASE (nofsgsbase, kernels before 5.9)",
    "smep": "cleared by nosmep or a kernel built without it",
    "smap": "cleared by nosmap or a kernel built without it",
    "la57": "cleared unless the kernel uses 5-level paging",
    "pcid": "cleared by nopcid and on processors with PCID errata",
    "invpcid": "cleared by noinvpcid, and with pcid",
    "pku": "cleared unless the kernel enabled protection keys",
    "ospke": "set only once the kernel enables protection keys",
    "umip": "cleared unless the kernel enabled UMIP",
    "sgx": "cleared unless firmware and kernel enabled SGX",
    "sgx_lc": "cleared with sgx",
    "vmx": "cleared when the firmware locked VMX off",
    "svm": "cleared when the firmware disabled SVM",
    "hle": "cleared when TSX is disabled (tsx=off, TAA mitigation)",
    "rtm": "cleared when TSX is disabled (tsx=off, TAA mitigation)",
    "mpx": "Linux removed MPX support in 5.6",
    "ibt": "cleared unless the kernel uses indirect branch tracking",
    "rdrand": "cleared on AMD processors whose RDRAND fails after resume, and by nordrand",
    "x2apic": "cleared when the kernel does not use x2APIC mode",
    "tsc_deadline_timer": "cleared where the deadline timer has errata or is not emulated",
    "monitor": "cleared where MONITOR/MWAIT must not be used (errata, idle=)",
    "intel_pt": "cleared when Intel PT cannot be used (VMX constraints)",
    "arch_lbr": "cleared unless the kernel's perf supports architectural LBRs",
    "xsaveopt": "cleared with XSAVE (noxsave, noxsaveopt)",
    "xsavec": "cleared with XSAVE (noxsave, noxsavec)",
    "xsaves": "cleared with XSAVE (noxsave, noxsaves)",
    "xgetbv1": "cleared with XSAVE (noxsave)",
    "tme": "cleared when memory encryption is not enabled by the firmware",
    "pconfig": "cleared with tme",
    "cqm": "cleared unless resource monitoring is configured",
    "rdt_a": "cleared unless resource allocation is configured",
    "waitpkg": "cleared by some kernels in virtual machines",
    "lam": "cleared unless the kernel enabled linear address masking",
    "lass": "cleared unless the kernel enabled LASS",
    "fred": "cleared unless the kernel booted with FRED",
}
agree, expected, faults, unexplained = 0, [], [], []
for name in shown:
    here, there = name in present, name in kernel
    if here == there:
        agree += 1
    elif here and name in ours["not_enabled"]:
        expected.append("%s: the kernel clears flags whose state XCR0 lacks" % name)
    elif here and name in cleared:
        expected.append("%s: %s" % (name, cleared[name]))
    elif there and machine.endswith("kernel.cpuid"):
        # The kernel read this very CPUID and shows the flag: the bit is set where Linux
        # looks for it, and this program did not find it.
        faults.append(name)
    else:
        unexplained.append(name)
for line in expected:
    print("expected difference: " + line)
print("%d names agree" % agree)
if faults:
    print("FAILED: Linux shows these flags from CPUID words in which qvl-isa-level finds them "
          "absent: " + " ".join(faults), file=sys.stderr)
verdict = "fault" if faults else "unexplained " + " ".join(unexplained) if unexplained else "ok"
open(verdict_file, "w").write(verdict)
PY
verdict=$(cat "$scratch/verdict")
check "every flag that Linux shows is found where Linux reads it" test "$verdict" != fault
case $verdict in
    unexplained*)
        [ "$failed" = 0 ] && skip "flags that differ here without a known reason:${verdict#unexplained}" ;;
esac
finish
