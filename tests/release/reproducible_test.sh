#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release artifacts are reproducible, checked the way Debian's reproducible-builds effort
# checks packages: two fresh clones of one commit, in folders of different names and depths,
# build the .deb, the .tar.gz and the .zip one after the other, and every artifact must be
# bit-identical; diffoscope, where installed, shows where two differ. Tests are not built
# here: the workflows run them, and they put nothing into an artifact.
# Usage: tests/release/reproducible_test.sh [CHECKOUT]    (default: the one it lies in)
set -euo pipefail
src=$(git -C "${1:-$(dirname "$0")}" rev-parse --show-toplevel)
commit=$(git -C "$src" rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

presets=(deb release)
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
    presets+=(release-windows)
else
    echo "NOTE: no MinGW-w64 cross compiler; the Windows zip was not checked"
fi

build_artifacts() {  # build_artifacts FOLDER: a fresh clone there, and every artifact built
    git clone -q "$src" "$1" && git -C "$1" checkout -q --detach "$commit"
    for preset in "${presets[@]}"; do
        (cd "$1" && cmake --preset "$preset" -DBUILD_TESTING=OFF && cmake --build --preset "$preset" &&
            cpack --preset "$preset") >"$1.$preset.log" 2>&1 ||
            { cat "$1.$preset.log"; echo "FAILED: building $preset in $1"; exit 1; }
    done
}
build_artifacts "$work/first"
build_artifacts "$work/second/checkout-with-a-longer-name"

failed=0
for first in "$work"/first/build/*/*.deb "$work"/first/build/*/*.tar.gz "$work"/first/build/*/*.zip; do
    [ -e "$first" ] || continue
    second=$work/second/checkout-with-a-longer-name/${first#"$work/first/"}
    if cmp -s "$first" "$second"; then
        echo "identical: ${first#"$work/first/"} ($(sha256sum <"$first" | cut -c1-16))"
    else
        echo "FAILED: ${first#"$work/first/"} differs between the two builds"
        command -v diffoscope >/dev/null && diffoscope "$first" "$second" | head -n 60
        failed=1
    fi
done
count=$(ls "$work"/first/build/*/*.deb "$work"/first/build/*/*.tar.gz "$work"/first/build/*/*.zip 2>/dev/null | wc -l)
[ "$count" = "${#presets[@]}" ] || { echo "FAILED: $count artifacts for ${#presets[@]} presets"; failed=1; }
[ "$failed" = 1 ] || echo "every artifact of $(git -C "$src" rev-parse --short "$commit") is reproducible"
exit $failed
