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

# glibc's loader names the x86-64 level it finds in isa_1, a bit per level: 0x1 x86-64, 0x3 v2,
# 0x7 v3, 0xf v4. It computes none for a vendor it does not know.
glibc_level() {  # glibc_level [RUNNER...]: that level as qvl-isa-level names it, or ""
    local isa
    isa=$("$@" /lib64/ld-linux-x86-64.so.2 --list-diagnostics 2>/dev/null |
        sed -n 's/^x86\.cpu_features\.isa_1=//p')
    case $isa in
        0x1) echo x86-64 ;; 0x3) echo x86-64-v2 ;; 0x7) echo x86-64-v3 ;; 0xf) echo x86-64-v4 ;;
        *) echo "" ;;
    esac
}

# Runs COMMAND with its standard output a pipe whose reader is gone before COMMAND starts, so
# that its first write fails whichever process would otherwise have run first.
without_reader() {  # without_reader COMMAND...
    perl -e 'pipe(my $r, my $w) or die; close $r; open(STDOUT, ">&", $w) or die; exec @ARGV' "$@"
}

# valgrind sees the heap of a dynamically linked program only: a static build whose Zydis was
# built from source is checked in the dynamic build (the deb workflow).
needs_memcheck() {  # needs_memcheck QVL_NEEDS FILE...: each leaves memcheck clean
    local needs=$1 file status
    shift
    if ! command -v valgrind >/dev/null || [ "${QVL_SANITIZED:-0}" = 1 ] ||
        file -L "$needs" 2>/dev/null | grep -q 'statically linked'; then
        echo "NOTE: valgrind is missing, or this is a sanitizer or static build; memcheck was not run"
        return
    fi
    for file in "$@"; do
        valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite -q \
            "$needs" "$file" >/dev/null 2>"$scratch/valgrind.err"
        status=$?
        check "$(basename "$file"): valgrind memcheck is clean (status $status)" test "$status" != 99
    done
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
