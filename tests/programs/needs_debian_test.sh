# SPDX-License-Identifier: MIT
# Debian's own binaries run on baseline x86-64, so qvl-needs must find that they need
# x86-64 and nothing more, with the code they dispatch at run time counted as gated:
# python3, a codec library (dav1d, whose kernels sit behind function-pointer tables) and
# libLLVM (whose host-feature checks guard its vector code).
# Usage: needs_debian_test.sh QVL_NEEDS
source "$(dirname "$0")/lib.sh"
needs=$1
command -v python3 >/dev/null || skip "python3 is not installed; it reads the JSON"
lib=/usr/lib/x86_64-linux-gnu
checked=0
# Debian's own python3, not whatever another python3 on PATH is.
for binary in "$(readlink -f /usr/bin/python3)" "$lib/libdav1d.so.6" "$lib/libLLVM-15.so.1"; do
    if [ ! -r "$binary" ]; then
        echo "NOTE: $binary is not installed (Debian packages python3, libdav1d6, libllvm15)"
        continue
    fi
    "$needs" --json "$binary" >"$scratch/out.json" 2>"$scratch/err"
    check_eq "$(basename "$binary"): status" "$?" 0
    check_eq "$(basename "$binary"): into a file, nothing on standard error" "$(cat "$scratch/err")" ""
    check_eq "$(basename "$binary"): needs x86-64 alone" \
        "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["requirement"])' "$scratch/out.json")" \
        x86-64
    checked=$((checked + 1))
done
if [ -r "$lib/libLLVM-15.so.1" ]; then
    check "libLLVM-15.so.1: its dispatched AVX2 is gated" python3 -c '
import json, sys
o = json.load(open(sys.argv[1]))
assert "avx2" in o["gated"], o' "$scratch/out.json"
fi
# On a terminal, a file that takes more than a second shows how much of its code is decoded.
if [ -r "$lib/libLLVM-15.so.1" ] && command -v script >/dev/null; then
    script -qec "'$needs' '$lib/libLLVM-15.so.1' >/dev/null" /dev/null >"$scratch/terminal" </dev/null
    check "libLLVM-15.so.1 on a terminal: its progress shown" \
        grep -q "qvl-needs: $lib/libLLVM-15.so.1: *[0-9]*% of the code decoded" "$scratch/terminal"
fi
[ "$checked" != 0 ] || skip "none of the binaries is installed (Debian packages python3, libdav1d6, libllvm15)"
finish
