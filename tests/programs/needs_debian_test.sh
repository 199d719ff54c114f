# SPDX-License-Identifier: MIT
# Debian's own binaries run on baseline x86-64, so qvl-needs must find that they need
# x86-64 and nothing more, with the code they dispatch at run time counted as gated:
# libc (IFUNC string functions, lock elision, protection keys), libcrypto (OpenSSL's
# capability word, handed on as arguments and return values), python3, a codec library
# (dav1d, whose kernels sit behind function-pointer tables) and libLLVM (whose host-feature
# checks guard its vector code).
# Usage: needs_debian_test.sh QVL_NEEDS
source "$(dirname "$0")/lib.sh"
needs=$1
command -v python3 >/dev/null || skip "python3 is not installed; it reads the JSON"
lib=/usr/lib/x86_64-linux-gnu
checked=0
# Debian's own python3, not whatever another python3 on PATH is.
for binary in "$lib/libc.so.6" "$lib/libcrypto.so.3" "$(readlink -f /usr/bin/python3)" \
    "$lib/libdav1d.so.6" "$lib/libLLVM-15.so.1"; do
    if [ ! -r "$binary" ]; then
        echo "NOTE: $binary is not installed (Debian packages libssl3, python3, libdav1d6, libllvm15)"
        continue
    fi
    name=$(basename "$binary")
    "$needs" --json "$binary" >"$scratch/out.json" 2>"$scratch/err"
    cp "$scratch/out.json" "$scratch/$name.json"
    check_eq "$(basename "$binary"): status" "$?" 0
    check_eq "$(basename "$binary"): into a file, nothing on standard error" "$(cat "$scratch/err")" ""
    check_eq "$(basename "$binary"): needs x86-64 alone" \
        "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["requirement"])' "$scratch/out.json")" \
        x86-64
    checked=$((checked + 1))
done
# Nothing they reach is left unexplained, where all their dispatch is seen: python3 (glibc's),
# dav1d (its DSP tables, filled from GOT entries behind its own CPUID flags) and libLLVM.
for name in python3.11 libdav1d.so.6 libLLVM-15.so.1; do
    [ -r "$scratch/$name.json" ] || continue
    check_eq "$name: nothing unexplained, no unknown instruction" \
        "$(python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); print(o["unexplained"], o["undecoded"])' "$scratch/$name.json")" \
        "[] []"
done
# A few of the packages every amd64 object of which runs on baseline x86-64 (compression,
# crypto, regular expressions, databases, mathematics): each object needs x86-64 alone, and
# nothing it reaches is unexplained.
listed=(/usr/lib/x86_64-linux-gnu/libsnappy.so.1.1.9 /usr/lib/x86_64-linux-gnu/liblmdb.so.0.0.0
    /usr/lib/x86_64-linux-gnu/libonig.so.5.3.0 /usr/lib/x86_64-linux-gnu/libre2.so.9.0.0
    /usr/lib/x86_64-linux-gnu/libhogweed.so.6.6 /usr/lib/x86_64-linux-gnu/libmpfr.so.6.2.0
    /usr/lib/x86_64-linux-gnu/libgsl.so.27.0.0 /usr/bin/pigz)
for binary in "${listed[@]}"; do
    if [ ! -r "$binary" ]; then
        echo "NOTE: $binary is not installed (Debian packages libsnappy1v5 liblmdb0 libonig5 libre2-9 libhogweed6 libmpfr6 libgsl27 pigz)"
        continue
    fi
    "$needs" --json "$binary" >"$scratch/listed.json"
    check_eq "$(basename "$binary"): x86-64, nothing unexplained" \
        "$(python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); print(o["requirement"], o["unexplained"], o["undecoded"])' "$scratch/listed.json")" \
        "x86-64 [] []"
    checked=$((checked + 1))
done
# What each dispatches, as its sources show: glibc's AVX2 and EVEX string functions and its
# RTM lock elision; OpenSSL's AES-NI, AVX2 and SHA paths; LLVM's AVX2.
gated_cases=(
    "libc.so.6 avx2 avx512f avx512bw rtm"
    "libcrypto.so.3 aes avx2 sha_ni"
    "libLLVM-15.so.1 avx2"
)
for case in "${gated_cases[@]}"; do
    read -r name features <<<"$case"
    [ -r "$scratch/$name.json" ] || continue
    check "$name: $features gated" python3 -c '
import json, sys
o = json.load(open(sys.argv[1]))
missing = [f for f in sys.argv[2:] if f not in o["gated"]]
assert not missing, missing' "$scratch/$name.json" $features
done
# On a terminal, a file that takes more than a second shows how much of its code is decoded.
# Decoding takes about a second here; valgrind's plain emulator makes it take several on any
# machine. python3 has code that two functions share, which counts twice in the sum.
if command -v script >/dev/null && command -v valgrind >/dev/null && [ "${QVL_SANITIZED:-0}" != 1 ]; then
    for binary in "$(readlink -f /usr/bin/python3)" "$lib/libLLVM-15.so.1"; do
        [ -r "$binary" ] || continue
        name=$(basename "$binary")
        script -qec "valgrind -q --tool=none '$needs' '$binary' >/dev/null" /dev/null \
            >"$scratch/terminal" </dev/null
        check "$name on a terminal: its progress shown" \
            grep -q "qvl-needs: $binary: *[0-9]*% of the code decoded" "$scratch/terminal"
        # Each figure once, each above the last, and 100% only at the end.
        tr '\r' '\n' <"$scratch/terminal" |
            sed -n 's/.*: *\([0-9]*\)% of the code decoded.*/\1/p' >"$scratch/percentages"
        check "$name on a terminal: its percentages rise, and 100 comes last" awk '
            NR > 1 && $1 <= last { exit 1 } $1 == 100 { hundred = NR } { last = $1 }
            END { exit !(NR > 1 && hundred == NR) }' "$scratch/percentages"
    done
fi
[ "$checked" != 0 ] || skip "none of the binaries is installed (Debian packages python3, libdav1d6, libllvm15)"
finish
