#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvl-needs on the largest objects at hand, each beside its own floor (bench/needs_floor.c:
# one linear Zydis sweep of its code sections), one run each, one after the other, so that
# both see the same machine. Wall time must stay within 2x the floor's; peak RSS within 1.5x
# the file plus 64 MB. A run of each is enough here: these take minutes, and a factor off the
# bound is what they show, not a few percent. bench/needs.sh times one library more closely.
# Usage: bench/needs-big.sh QVL_NEEDS [FILE...]
#   Without files: those of the list below that exist (Debian packages chromium,
#   libqt6webenginecore6, libwebkit2gtk-4.0-37, libnode108, libllvm15, hugo; QVL_DEBIAN_ROOT,
#   default /work/debian-work/root, holds them unpacked, one folder per package).
#   QVL_NEEDS_TIMEOUT (seconds, default 1800) bounds each run of qvl-needs.
set -euo pipefail
needs=${1:?usage: bench/needs-big.sh QVL_NEEDS [FILE...]}
[ -x "$needs" ] || { echo "no $needs: build first" >&2; exit 2; }
for tool in /usr/bin/time cc timeout; do
    command -v "$tool" >/dev/null || { echo "bench/needs-big.sh needs $tool" >&2; exit 2; }
done
root=${QVL_DEBIAN_ROOT:-/work/debian-work/root}
timeout_s=${QVL_NEEDS_TIMEOUT:-1800}
files=("${@:2}")
if [ "${#files[@]}" = 0 ]; then
    for candidate in \
        "$root/chromium/usr/lib/chromium/chromium" \
        "$root/libqt6webenginecore6/usr/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6.4.2" \
        "$root/libwebkit2gtk-4.0-37/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.0.so.37.74.9" \
        "$root/libnode108/usr/lib/x86_64-linux-gnu/libnode.so.108" \
        /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1 \
        "$root/hugo/usr/bin/hugo"; do
        [ -r "$candidate" ] && files+=("$candidate")
    done
fi
[ "${#files[@]}" != 0 ] || { echo "no files to measure" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/needs-floor" "$here/needs_floor.c" -lZydis

# Wall seconds and peak RSS in kB of one run, as "SECONDS KB", or "- -" where it failed.
measure() {
    if /usr/bin/time -f '%e %M' -o "$work/time" timeout "$timeout_s" "$@" >/dev/null 2>&1; then
        tail -n 1 "$work/time"
    else
        echo "- -"
    fi
}

printf '%-40s %8s %9s %9s %6s %9s %9s\n' file MB floor_s needs_s ratio rss_MB limit_MB
over=0
for file in "${files[@]}"; do
    size_kb=$(( $(stat -c %s "$file") / 1024 ))
    limit_kb=$(( size_kb * 3 / 2 + 64 * 1024 ))
    read -r floor_s _ < <(measure "$work/needs-floor" "$file")
    read -r needs_s rss_kb < <(measure "$needs" "$file")
    ratio=-
    if [ "$floor_s" != - ] && [ "$needs_s" != - ]; then
        ratio=$(awk -v a="$needs_s" -v b="$floor_s" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
    fi
    verdict=
    if [ "$needs_s" = - ]; then
        verdict=" failed or timed out"
        over=1
    else
        if [ "$ratio" != - ] && awk -v r="$ratio" 'BEGIN { exit !(r > 2) }'; then
            verdict+=" time over"
            over=1
        fi
        if [ "$rss_kb" -gt "$limit_kb" ]; then
            verdict+=" memory over"
            over=1
        fi
    fi
    printf '%-40s %8d %9s %9s %6s %9s %9d%s\n' "$(basename "$file")" $(( size_kb / 1024 )) \
        "$floor_s" "$needs_s" "$ratio" "$([ "$rss_kb" = - ] && echo - || echo $(( rss_kb / 1024 )))" \
        $(( limit_kb / 1024 )) "$verdict"
done
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$over"
