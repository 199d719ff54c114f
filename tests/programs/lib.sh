# SPDX-License-Identifier: MIT
# Shared by the program tests: checks that count, and a closing summary.
# Each script sources this, runs its checks, and ends with `finish`.
set -u
passed=0
failed=0

check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
    fi
}

check_eq() {  # check_eq DESCRIPTION ACTUAL EXPECTED
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED: %s\n  expected: %q\n  actual:   %q\n' "$1" "$3" "$2" >&2
    fi
}

skip() {  # skip REASON: the whole script is skipped, visibly
    echo "SKIPPED: $1"
    # ctest prints this file's reason after its summary.
    if [ -n "${QVL_SKIP_REASON_FILE:-}" ]; then
        mkdir -p "$(dirname "$QVL_SKIP_REASON_FILE")" && echo "$1" >"$QVL_SKIP_REASON_FILE"
    fi
    exit 77
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
