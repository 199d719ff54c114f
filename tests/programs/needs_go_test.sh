# SPDX-License-Identifier: MIT
# qvl-needs on Go programs stripped of their symbols (go build -ldflags=-s), at a fixed address
# and position-independent: Go's own function table must bound and name their functions, so
# that no data is decoded as code and each function is named as its unstripped build's symbol
# table names it. The program's one assembly function uses POPCNT, as its source says.
# Usage: needs_go_test.sh QVL_NEEDS
source "$(dirname "$0")/lib.sh"
needs=$1
sources=$(cd "$(dirname "$0")/needs/go_functions" && pwd)
command -v go >/dev/null || skip "go is not installed (Debian package golang-go)"
command -v python3 >/dev/null || skip "python3 is not installed; it reads the JSON"

build() {  # build NAME GO-BUILD-OPTIONS...: nothing is fetched, nothing kept outside $scratch
    local name=$1
    shift
    (cd "$sources" && GO111MODULE=off GOFLAGS='' GOPROXY=off GOTOOLCHAIN=local \
        GOCACHE="$scratch/go-cache" GOPATH="$scratch/go-path" \
        go build "$@" -o "$scratch/$name" .) 2>"$scratch/$name.log" ||
        { cat "$scratch/$name.log" >&2; return 1; }
}

# The functions qvl-needs lists, a line each: name (".abi0", which the linker's symbol table
# adds to assembly functions, taken off) and features. Not the kind: whether a check guards a
# function is no matter of its bounds, and stripped of the runtime's data symbols, the analysis
# may see a check otherwise.
functions() {  # functions FILE
    "$needs" --json --functions "$1" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["functions"]:
    name = f["function"]
    name = name[:-5] if name.endswith(".abi0") else name
    print(name, ",".join(f["features"]))'
}

for mode in exe pie; do
    if ! build "$mode-full" -buildmode=$mode || ! build "$mode-stripped" -buildmode=$mode -ldflags=-s
    then
        check "the $mode builds build" false
        continue
    fi
    stripped=$scratch/$mode-stripped
    check "$mode: the stripped build has no symbols for go tool nm" \
        bash -c "! go tool nm '$stripped' >/dev/null 2>&1"
    json=$("$needs" --json --functions "$stripped")
    undecoded=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["undecoded"])' "$json")
    check_eq "$mode: no data decoded as code" "$undecoded" "[]"
    functions "$stripped" >"$scratch/$mode-stripped.functions"
    functions "$scratch/$mode-full" >"$scratch/$mode-full.functions"
    check "$mode: a runtime function is named" grep -q '^runtime\.' "$scratch/$mode-stripped.functions"
    check "$mode: main.popcount needs POPCNT" \
        grep -Fxq 'main.popcount popcnt' "$scratch/$mode-stripped.functions"
    # Each name at the address where the unstripped build's symbol table puts it: the same
    # functions with the same needs, in the same order (by address).
    check_eq "$mode: the functions as the symbol table names them" \
        "$(cat "$scratch/$mode-stripped.functions")" "$(cat "$scratch/$mode-full.functions")"
    # And each is a function the linker defined, as go tool nm lists it.
    go tool nm "$scratch/$mode-full" | awk '$2 == "T" || $2 == "t" { sub(/\.abi0$/, "", $3); print $3 }' |
        sort -u >"$scratch/$mode.nm"
    cut -d' ' -f1 "$scratch/$mode-stripped.functions" | sort -u >"$scratch/$mode.named"
    check_eq "$mode: every name is a text symbol of go tool nm" \
        "$(comm -23 "$scratch/$mode.named" "$scratch/$mode.nm")" ""
done
finish
