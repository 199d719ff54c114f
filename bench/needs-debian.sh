#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvl-needs over whole Debian amd64 packages. Debian builds every ELF and PE object for a
# baseline x86-64 processor unless its package depends on an isa-support package
# (sse3-support, sse4.2-support, ...), so on nearly every object the requirement should be
# x86-64, or the level of the object's own ISA marker, with nothing unexplained beyond it.
# Usage: bench/needs-debian.sh QVL_NEEDS LIST DEB_DIR [WORK_DIR]
#   LIST: package names, one a line, '#' comments; DEB_DIR: their .deb files as
#   `apt-get download` names them (NAME_VERSION_ARCH.deb). WORK_DIR keeps the unpacked
#   trees and the raw results (results.tsv) for a later look; without it a temporary
#   directory is used and removed. QVL_NEEDS_TIMEOUT (seconds, default 1200) bounds each
#   object; QVL_NEEDS_JOBS (default 2) objects run at once.
set -euo pipefail
usage='usage: bench/needs-debian.sh QVL_NEEDS LIST DEB_DIR [WORK_DIR]'
needs=${1:?$usage}
list=${2:?$usage}
debs=${3:?$usage}
timeout_s=${QVL_NEEDS_TIMEOUT:-1200}
jobs=${QVL_NEEDS_JOBS:-2}
[ -x "$needs" ] || { echo "no $needs: build first" >&2; exit 2; }
[ -r "$list" ] || { echo "no $list" >&2; exit 2; }
[ -d "$debs" ] || { echo "no $debs" >&2; exit 2; }
for tool in dpkg-deb file jq timeout /usr/bin/time xargs; do
    command -v "$tool" >/dev/null || { echo "bench/needs-debian.sh needs $tool" >&2; exit 2; }
done
needs=$(cd "$(dirname "$needs")" && pwd)/$(basename "$needs")
if [ -n "${4:-}" ]; then
    work=$4
    mkdir -p "$work"
    rm -rf "${work:?}/root" "${work:?}/out"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/root" "$work/out"

# One object: its JSON line, its status, and /usr/bin/time's wall time and peak RSS (the
# kill signal's line, if any, comes first, so the figures are the last line).
run_one() {
    local out=$1 index=$2 file=$3 rc=0
    /usr/bin/time -f '%e %M' -o "$out/$index.time" \
        timeout -k 10 "$timeout_s" "$needs" --json "$file" \
        >"$out/$index.json" 2>"$out/$index.err" || rc=$?
    echo "$rc" >"$out/$index.rc"
}
export -f run_one
export needs timeout_s

# Unpack each package and list its x86-64 ELF and PE32+ objects, told by their contents.
# Objects under glibc-hwcaps/ are built for a higher level on purpose, and /usr/lib/debug/
# holds debugging symbols only.
packages=()
: >"$work/objects.tsv" # index, package, path
: >"$work/declared.tsv" # package, Depends' *-support names
index=0
while IFS= read -r line; do
    name=${line%%#*}
    name=${name//[[:space:]]/}
    [ -n "$name" ] || continue
    packages+=("$name")
    deb=$(find "$debs" -maxdepth 1 -name "${name}_*.deb" | sort -V | tail -n 1)
    if [ -z "$deb" ]; then
        echo "$name: no .deb in $debs" >&2
        printf '%s\t-\n' "$name" >>"$work/declared.tsv"
        continue
    fi
    echo "unpacking $name" >&2
    dpkg-deb -x "$deb" "$work/root/$name"
    # isa-support's packages are named after an extension or a level (sse4.2-support); other
    # *-support packages (mime-support) declare nothing of the processor.
    support=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/(.*//; s/[[:space:]]//g' |
        grep -E -- '^(sse[0-9.]*|ssse3|avx[0-9a-z]*|x86-64-v[0-9]+)-support$' | sort -u |
        paste -sd, -) || true
    printf '%s\t%s\n' "$name" "${support:-}" >>"$work/declared.tsv"
    while IFS= read -r path; do
        index=$((index + 1))
        printf '%d\t%s\t%s\n' "$index" "$name" "$path" >>"$work/objects.tsv"
    done < <(find "$work/root/$name" -type f ! -path '*/glibc-hwcaps/*' \
        ! -path '*/usr/lib/debug/*' -print0 | xargs -0 -r file -N -0 -- | tr '\0' '\t' |
        awk -F'\t' '$2 ~ /^: (ELF 64-bit LSB .*, x86-64|PE32\+ .* x86-64)/ { print $1 }' |
        LC_ALL=C sort)
done <"$list"

echo "running qvl-needs on $index objects, $jobs at a time" >&2
start=$(date +%s.%N)
# shellcheck disable=SC2016 # the inner shell expands them
cut -f 1,3 "$work/objects.tsv" | tr '\t' '\n' |
    xargs -d '\n' -r -n 2 -P "$jobs" bash -c 'run_one "$0" "$1" "$2"' "$work/out"
wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')

# One row an object: index, package, path inside the package, status, seconds, peak RSS
# kB, size bytes, requirement, marker, unexplained features (comma-separated).
while IFS=$'\t' read -r i name path; do
    rc=$(cat "$work/out/$i.rc")
    read -r seconds rss < <(tail -n 1 "$work/out/$i.time")
    size=$(stat -c %s "$path")
    fields=$'-\t-\t'
    if [ "$rc" = 0 ]; then
        fields=$(jq -r '[.requirement, (.marker // "-"), (.unexplained | join(","))] | @tsv' \
            "$work/out/$i.json" 2>/dev/null) || rc=json
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$name" "${path#"$work/root/$name"}" "$rc" \
        "${seconds:-0}" "${rss:-0}" "$size" "$fields"
done <"$work/objects.tsv" >"$work/results.tsv"

awk -F'\t' -v wall="$wall" -v timeout_s="$timeout_s" '
BEGIN {
    # Features of each level beyond x86-64, by qvl-needs feature name, as
    # src/libqvl/isa_level.cpp lists them (its LEVEL_TABLE).
    split("cx16 lahf_lm popcnt pni ssse3 sse4_1 sse4_2", v2, " ")
    split("avx avx2 bmi1 bmi2 f16c fma abm movbe osxsave", v3, " ")
    split("avx512f avx512bw avx512cd avx512dq avx512vl", v4, " ")
    for (k in v2) { within["x86-64-v2", v2[k]]; within["x86-64-v3", v2[k]]; within["x86-64-v4", v2[k]] }
    for (k in v3) { within["x86-64-v3", v3[k]]; within["x86-64-v4", v3[k]] }
    for (k in v4) within["x86-64-v4", v4[k]]
    # What each isa-support package requires, by qvl-needs feature name.
    support["sse2-support"] = "sse2"; support["sse3-support"] = "pni"
    support["sse4.1-support"] = "sse4_1"; support["sse4.2-support"] = "sse4_2"
}
function level_holds(level, feature) {
    return level == "x86-64" && feature == "sse2" || (level, feature) in within
}
# Whether a requirement such as x86-64-v2,avx2 holds a feature, by its level or by name.
function holds(requirement, feature,   parts, n, k) {
    n = split(requirement, parts, ",")
    if (level_holds(parts[1], feature)) return 1
    for (k = 2; k <= n; k++) if (parts[k] == feature) return 1
    return 0
}
function status_name(rc) {
    if (rc == 124 || rc == 137) return "timeout"
    if (rc == "json") return "bad JSON"
    if (rc > 128) return "signal " (rc - 128)
    return "status " rc
}
FILENAME == ARGV[1] { declared[$1] = $2; order[++packages] = $1; next }
{
    p = $2; objects[p]++; total++
    seconds_sum += $5
    slow[$1] = $5; row[$1] = $0
    if ($4 != "0") {
        errors[p]++; error_total++
        worst[p, ++nworst[p]] = sprintf("%d\t  %s: %s", 3, $3, status_name($4))
        next
    }
    level = $9 == "-" ? "x86-64" : $9
    base = $8 == "x86-64" || $8 == level
    extra = ""; nextra = 0
    n = split($10, u, ",")
    for (k = 1; k <= n; k++) {
        if (u[k] == "" || (level, u[k]) in within) continue
        extra = extra (nextra++ ? "," : "") u[k]
    }
    if (base) { baseline[p]++; baseline_total++ }
    if (nextra == 0) { clean[p]++; clean_total++ }
    if (base && nextra == 0) { both[p]++; both_total++ }
    if (!base || nextra) {
        worst[p, ++nworst[p]] = sprintf("%d\t  %s: %s%s", (!base) + (nextra > 0), $3, $8,
                                        nextra ? "  unexplained: " extra : "")
    }
    if (declared[p] != "") {
        m = split(declared[p], s, ",")
        for (k = 1; k <= m; k++)
            if (s[k] in support && holds($8, support[s[k]])) shown[p, s[k]]++
    }
}
END {
    print "baseline: the requirement is x86-64, or the level of the ISA marker of the object;"
    print "clean: nothing unexplained beyond that level"
    printf "%-34s %7s %8s %8s %6s\n", "package", "objects", "baseline", "clean", "errors"
    for (i = 1; i <= packages; i++) {
        p = order[i]
        printf "%-34s %7d %8d %8d %6d%s\n", p, objects[p], baseline[p], clean[p], errors[p],
               declared[p] == "-" ? "  (no .deb)" : ""
        if (declared[p] != "" && declared[p] != "-") {
            m = split(declared[p], s, ",")
            for (k = 1; k <= m; k++) {
                printf "  declares %s (%s): %s\n", s[k], s[k] in support ? support[s[k]] : "?",
                       shown[p, s[k]] ? "objects whose requirement holds it: " shown[p, s[k]] : "no object requirement holds it"
            }
        }
        # The worst few: errors, then objects that miss on both counts, then the rest, in
        # path order within each.
        shown_lines = 0
        for (rank = 3; rank >= 1 && shown_lines < 4; rank--) {
            for (k = 1; k <= nworst[p] && shown_lines < 4; k++) {
                split(worst[p, k], w, "\t")
                if (w[1] == rank) { print w[2]; shown_lines++ }
            }
        }
        if (nworst[p] > shown_lines) printf "  and %d more\n", nworst[p] - shown_lines
    }
    # Totals leave out the packages that declare an extension: their objects may need it.
    for (i = 1; i <= packages; i++) {
        p = order[i]
        if (declared[p] != "") continue
        counted++
        if (objects[p] == baseline[p]) all_baseline++
        if (objects[p] == clean[p]) all_clean++
        if (objects[p] == both[p]) all_both++
        o += objects[p]; b += baseline[p]; c += clean[p]; bc += both[p]
    }
    pct = "%d of %d (%.1f%%)"
    print ""
    printf "totals over %d packages that declare no extension, %d objects:\n", counted, o
    printf "  objects with the baseline requirement:            " pct "\n", b, o, o ? 100 * b / o : 0
    printf "  objects with nothing unexplained beyond it:       " pct "\n", c, o, o ? 100 * c / o : 0
    printf "  objects with both:                                " pct "\n", bc, o, o ? 100 * bc / o : 0
    printf "  packages with every object at the baseline:       " pct "\n", all_baseline, counted, counted ? 100 * all_baseline / counted : 0
    printf "  packages with nothing unexplained in any object:  " pct "\n", all_clean, counted, counted ? 100 * all_clean / counted : 0
    printf "  packages with both in every object:               " pct "\n", all_both, counted, counted ? 100 * all_both / counted : 0
    printf "errors (non-zero status, crash, timeout of %d s), all packages: %d of %d objects\n",
           timeout_s, error_total, total
    printf "time: %.1f s summed over objects, %d s wall\n", seconds_sum, wall
    print ""
    print "slowest objects: seconds, MB, peak RSS MB, peak RSS / size"
    for (i in slow) ranked[i] = slow[i]
    for (shown_lines = 0; shown_lines < 10; shown_lines++) {
        top = ""
        for (i in ranked) if (top == "" || ranked[i] > ranked[top] || (ranked[i] == ranked[top] && i + 0 < top + 0)) top = i
        if (top == "") break
        split(row[top], r, "\t")
        printf "  %7.1f %8.1f %8.1f %6.2f  %s: %s\n", r[5], r[7] / 1048576, r[6] / 1024,
               r[7] ? r[6] * 1024 / r[7] : 0, r[2], r[3]
        delete ranked[top]
    }
}' "$work/declared.tsv" "$work/results.tsv"
