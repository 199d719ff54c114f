#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What reading an artefact costs beyond analysing its objects: qvl-needs on each package or
# image as it ships, beside qvl-needs on the same one unpacked on disk (dpkg-deb -x, tar, or
# for an OCI image umoci, which applies its layers and their whiteouts; a docker save tar is
# made an OCI layout by skopeo first), one after the other, so that both see the same machine. The packed run may take at most 1.3x
# the unpacked one's wall time. Each is run twice and the faster kept: the first run of a
# cold file reads the disk.
# Usage: bench/needs-artefacts.sh QVL_NEEDS ARTEFACT...
set -euo pipefail
needs=${1:?usage: bench/needs-artefacts.sh QVL_NEEDS ARTEFACT...}
[ -x "$needs" ] || { echo "no $needs: build first" >&2; exit 2; }
shift
[ "$#" -gt 0 ] || { echo "usage: bench/needs-artefacts.sh QVL_NEEDS ARTEFACT..." >&2; exit 2; }
for tool in /usr/bin/time dpkg-deb tar; do
    command -v "$tool" >/dev/null || { echo "bench/needs-artefacts.sh needs $tool" >&2; exit 2; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

seconds() {  # seconds COMMAND...: the faster wall time of two runs
    local best="" t
    for _ in 1 2; do
        /usr/bin/time -f %e -o "$scratch/time" "$@" >/dev/null 2>&1 || true
        t=$(cat "$scratch/time")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

printf '%-48s %8s %9s %9s %6s\n' artefact MB packed_s unpacked_s ratio
over=0
for artefact in "$@"; do
    tree=$scratch/tree
    rm -rf "$tree" && mkdir -p "$tree"
    layout=""
    if [ -d "$artefact" ] && [ -e "$artefact/oci-layout" ]; then
        layout=$artefact
    elif [ -d "$artefact" ]; then
        echo "$artefact: a directory that is no OCI image layout" >&2
        exit 2
    elif [[ $artefact != *.deb ]] && tar -tf "$artefact" 2>/dev/null |
        grep -qxE '(\./)?(oci-layout|manifest\.json)'; then
        layout=$scratch/layout
        rm -rf "$layout"
        if tar -tf "$artefact" | grep -qxE '(\./)?oci-layout'; then
            mkdir -p "$layout" && tar -C "$layout" -xf "$artefact"
        else
            skopeo copy "docker-archive:$artefact" "oci:$layout:image" >/dev/null
        fi
    fi
    if [ -n "$layout" ]; then
        for tool in umoci python3; do
            command -v "$tool" >/dev/null || { echo "an image needs $tool" >&2; exit 2; }
        done
        # The first image the index names.
        ref=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))["manifests"][0]; print(m.get("annotations",{}).get("org.opencontainers.image.ref.name",""))' "$layout/index.json")
        rm -rf "$tree"
        umoci raw unpack --rootless --image "$layout${ref:+:$ref}" "$tree" >/dev/null 2>&1
    else
        case $artefact in
            *.deb) dpkg-deb -x "$artefact" "$tree" ;;
            *) tar -C "$tree" -xf "$artefact" ;;
        esac
    fi
    packed=$(seconds "$needs" "$artefact")
    unpacked=$(seconds "$needs" "$tree")
    mb=$(( $(du -sb "$artefact" | cut -f1) / 1048576 ))
    ratio=$(awk -v p="$packed" -v u="$unpacked" 'BEGIN { printf "%.2f", (u > 0 ? p / u : 0) }')
    flag=""
    if awk -v r="$ratio" 'BEGIN { exit !(r > 1.3) }'; then flag="  over"; over=1; fi
    printf '%-48s %8d %9s %9s %6s%s\n' "$(basename "$artefact")" "$mb" "$packed" "$unpacked" \
        "$ratio" "$flag"
done
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$over"
