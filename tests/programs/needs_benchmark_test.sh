# SPDX-License-Identifier: MIT
# Keeps bench/needs.sh working, and holds qvl-needs to its memory bound on Debian's libLLVM:
# peak RSS within 1.5x the file plus 64 MB. The wall-time ratio (bound: 2) is printed, not
# held: qvl-needs decodes on two threads, so on a loaded 2-core machine it loses one and the
# ratio moves with the load, while the single-threaded floor barely does.
# Usage: needs_benchmark_test.sh SOURCE_DIR QVL_NEEDS
source "$(dirname "$0")/lib.sh"
file=/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1
[ -r "$file" ] || skip "$file is not installed (Debian package libllvm15)"
command -v hyperfine >/dev/null || skip "hyperfine is not installed; bench/needs.sh needs it"
[ -x /usr/bin/time ] || skip "/usr/bin/time (Debian package time) is not installed"
[ "${QVL_SANITIZED:-0}" = 1 ] && skip "sanitizers change time and memory; run the default build"

"$1/bench/needs.sh" "$2" "$file" --quick >"$scratch/out" 2>"$scratch/err"
check_eq "bench/needs.sh exit status" "$?" 0
cat "$scratch/out" "$scratch/err"
number='[0-9]+(\.[0-9]+)?'
check "the wall-time ratio to the floor" grep -Eq "^qvl-needs / floor wall time: $number " "$scratch/out"
rss=$(sed -n 's/^qvl-needs peak RSS: \([0-9]*\) kB of at most \([0-9]*\) kB$/\1 \2/p' "$scratch/out")
check "peak RSS and its bound are printed" test -n "$rss"
read -r used bound <<<"$rss"
check "peak RSS ($used kB) within 1.5x the file plus 64 MB ($bound kB)" test "${used:-0}" -le "${bound:-0}"
finish
