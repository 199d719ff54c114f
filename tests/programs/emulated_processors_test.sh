# SPDX-License-Identifier: MIT
# qvl-sysinfo on processor models emulated by qemu-user. Each configuration states what some
# report lines must be: the vendor, the brand, and rows that the configuration forces to " -".
# When the companions are given too, replaying the dump captured under the same configuration
# must reproduce the live report; and qvl-isa-level must give the level that glibc's own loader
# computes for the same emulated processor.
# Usage: emulated_processors_test.sh QVL_SYSINFO [QVL_CPUID_DUMP QVL_SYSINFO_REPLAY [QVL_ISA_LEVEL]]
source "$(dirname "$0")/lib.sh"
sysinfo=$1
dump=${2:-}
replay=${3:-}
level=${4:-}
command -v qemu-x86_64 >/dev/null || skip "qemu-x86_64 is not installed (Debian package qemu-user)"
[ "${QVL_SANITIZED:-0}" = 1 ] &&
    skip "qemu-user cannot run sanitizer builds (their shadow memory); run the default build"
[ "${QVL_STATIC:-1}" = 1 ] ||
    skip "the shared C library refuses emulated processors below the x86-64 baseline; run the static build"

declare -A group=(
    [leaf1]="AVX AES CLFSH CMPXCHG16B CX8 F16C FMA FXSR MMX MONITOR MOVBE MSR OSXSAVE PCLMULQDQ
             POPCNT RDRAND SEP SSE SSE2 SSE3 SSE4.1 SSE4.2 SSSE3 XSAVE"
    [leaf7]="AVX2 ADX AVX512CD AVX512ER AVX512F AVX512PF BMI1 BMI2 ERMS FSGSBASE HLE INVPCID
             PREFETCHWT1 RDSEED RTM SHA"
    [ext]="3DNOW 3DNOWEXT ABM LAHF LZCNT MMXEXT RDTSCP SSE4a SYSCALL TBM XOP"
    [intel]="HLE LZCNT RDTSCP RTM SYSCALL"
    [amd]="3DNOW 3DNOWEXT ABM MMXEXT SSE4a TBM XOP"
)

brand48=123456789012345678901234567890123456789012345678
# name | -cpu argument | vendor line | brand line | groups forced absent | rows that are " OK"
cases=(
    "skylake|Skylake-Client|GenuineIntel|Intel Core Processor (Skylake)|amd|SSE4.2 BMI2"
    "conroe|Conroe|GenuineIntel|Intel Celeron_4x0 (Conroe/Merom Class Core 2)|amd leaf7|SSSE3"
    "epyc|EPYC|AuthenticAMD|AMD EPYC Processor|intel|ABM SSE4a"
    "phenom|phenom|AuthenticAMD|AMD Phenom(tm) 9550 Quad-Core Processor|intel leaf7|3DNOW 3DNOWEXT"
    "made-up-vendor|qemu64,vendor=QvlTestCPU!!|QvlTestCPU!!|QEMU Virtual CPU version 2.5+|intel amd|"
    "basic-leaf-0|Haswell,level=0|GenuineIntel|Intel Core Processor (Haswell)|leaf1 leaf7|"
    "basic-leaf-5|Haswell,level=5|GenuineIntel|Intel Core Processor (Haswell)|leaf7|SSE4.2"
    "extended-80000000|Haswell,xlevel=0x80000000|GenuineIntel||ext|"
    "extended-80000003|Haswell,xlevel=0x80000003|GenuineIntel||amd|LAHF LZCNT"
    "extended-below-base|Haswell,xlevel=0|GenuineIntel||ext|"
    "brand-leading-spaces|EPYC,model-id=   Spaced Out CPU|AuthenticAMD|   Spaced Out CPU|intel|"
    "brand-48-characters|EPYC,model-id=$brand48|AuthenticAMD|$brand48|intel|"
    "amd-bits-intel-vendor|phenom,vendor=GenuineIntel|GenuineIntel|AMD Phenom(tm) 9550 Quad-Core Processor|amd|LZCNT"
    "intel-bits-amd-vendor|Skylake-Client,vendor=AuthenticAMD|AuthenticAMD|Intel Core Processor (Skylake)|intel|ABM"
    "absurd-maxima|qemu64,level=0x7fffffff,xlevel=0xffffffff|AuthenticAMD|QEMU Virtual CPU version 2.5+|intel|"
)

for entry in "${cases[@]}"; do
    IFS='|' read -r name cpu vendor brand absent present <<<"$entry"
    timeout 120 qemu-x86_64 -cpu "$cpu" "$sysinfo" >"$scratch/live" 2>/dev/null
    check_eq "$name: exit status" "$?" 0
    check_eq "$name: 56 lines" "$(wc -l <"$scratch/live")" 56
    check_eq "$name: vendor" "$(sed -n 4p "$scratch/live")" "$vendor"
    check_eq "$name: brand" "$(sed -n 5p "$scratch/live")" "$brand"
    for g in $absent; do
        for row in ${group[$g]}; do
            check_eq "$name: $row forced absent" "$(grep -E "^ *${row//./\\.} " "$scratch/live")" \
                "$(printf '%12s -' "$row")"
        done
    done
    for row in $present; do
        check_eq "$name: $row present" "$(grep -E "^ *${row//./\\.} " "$scratch/live")" \
            "$(printf '%12s OK' "$row")"
    done
    if [ -n "$dump" ]; then
        timeout 120 qemu-x86_64 -cpu "$cpu" "$dump" >"$scratch/dump" 2>/dev/null
        check_eq "$name: replay of the emulated dump" "$("$replay" "$scratch/dump")" \
            "$(cat "$scratch/live")"
    fi
done

# Levels: glibc's under the same model is the oracle.
# Each removal takes one feature of a level away; qemu-user emulates no AVX-512. A hypervisor
# that hides the extended leaves hides LM from CPUID, not from a 64-bit program or its dump.
if [ -n "$level" ]; then
    for cpu in Conroe qemu64 phenom Nehalem Nehalem,-popcnt Nehalem,-ssse3 Nehalem,-cx16 \
        Nehalem,-lahf-lm Westmere EPYC Skylake-Client Haswell-v1 Haswell-v1,-movbe \
        Haswell-v1,-avx2 Haswell-v1,-bmi2 Haswell-v1,-fma Haswell-v1,-f16c Haswell-v1,-abm \
        Haswell-v1,-xsave Haswell,xlevel=0x80000000; do
        glibc=$(glibc_level timeout 120 qemu-x86_64 -cpu "$cpu")
        [ -n "$glibc" ] || glibc="no level from glibc"
        check_eq "level under $cpu: glibc's" \
            "$(timeout 120 qemu-x86_64 -cpu "$cpu" "$level" 2>/dev/null | head -n 1)" "$glibc"
        timeout 120 qemu-x86_64 -cpu "$cpu" "$dump" >"$scratch/dump"
        check_eq "level under $cpu: its dump gives the same" "$("$level" "$scratch/dump" | head -n 1)" \
            "$glibc"
    done
fi

finish
