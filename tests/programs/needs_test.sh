# SPDX-License-Identifier: MIT
# qvl-needs against what programs really do. Small C programs, each a way that real code
# reaches instructions beyond x86-64, are compiled here and run under qemu-user's models of a
# baseline processor (qemu64), of x86-64-v2 (Nehalem) and of x86-64-v3 (Haswell): they run,
# die by SIGILL, or the loader refuses them. Wherever one fails, qvl-needs' requirement
# checked by qvl-isa-level on that model's own dump, or its warning about unexplained code,
# must say so; wherever one runs, they must say that it runs.
# Usage: needs_test.sh QVL_NEEDS QVL_ISA_LEVEL QVL_CPUID_DUMP
source "$(dirname "$0")/lib.sh"
needs=$1
level=$2
dump=$3
sources=$(dirname "$0")/needs
command -v qemu-x86_64 >/dev/null || skip "qemu-x86_64 is not installed (Debian package qemu-user)"
command -v gcc >/dev/null || skip "gcc is not installed; it builds the programs qvl-needs reads"
[ "${QVL_SANITIZED:-0}" = 1 ] &&
    skip "qemu-user cannot run sanitizer builds (their shadow memory); run the default build"
[ "${QVL_STATIC:-1}" = 1 ] ||
    skip "the dumps are taken under emulated processors below the x86-64 baseline; run the static build"

programs=()
build() {  # build NAME SOURCE GCC-OPTIONS...
    local name=$1 source=$2
    shift 2
    gcc -O3 "$@" -o "$scratch/$name" "$sources/$source" 2>"$scratch/$name.log" ||
        { cat "$scratch/$name.log" >&2; check "$name builds" false; return; }
    programs+=("$name")
}
for march in x86-64 x86-64-v2 x86-64-v3; do build "loops-$march" loops.c "-march=$march"; done
for program in unconditional builtin_check clones ifunc cpuid_global dispatch_table pointer_table; do
    build "$program" "$program.c"
done
build marker marker.c -Wl,-z,x86-64-v2

models=(qemu64 Nehalem Haswell)
for model in "${models[@]}"; do
    timeout 120 qemu-x86_64 -cpu "$model" "$dump" >"$scratch/$model.cpuid" 2>/dev/null
    check_eq "$model: its dump" "$?" 0
done

fate() {  # fate MODEL PROGRAM: runs, sigill or refused
    timeout 120 qemu-x86_64 -cpu "$1" "$scratch/$2" >/dev/null 2>"$scratch/fate.err"
    local status=$?
    if [ "$status" = 0 ]; then
        echo runs
    elif grep -q "CPU ISA level is lower than required" "$scratch/fate.err"; then
        echo refused
    elif [ "$status" = 132 ]; then
        echo sigill
    else
        echo "status $status"
    fi
}

for program in "${programs[@]}"; do
    "$needs" --json "$scratch/$program" >"$scratch/$program.json"
    check_eq "$program: status" "$?" 0
    requirement=$("$needs" "$scratch/$program" | head -n 1)
    unexplained=$(python3 -c 'import json,sys; print(",".join(json.load(open(sys.argv[1]))["unexplained"]))' \
        "$scratch/$program.json")
    for model in "${models[@]}"; do
        seen=$(fate "$model" "$program")
        verdict=runs
        "$level" --require "$requirement" "$scratch/$model.cpuid" 2>/dev/null || verdict="does not run"
        if [ "$verdict" = runs ] && [ -n "$unexplained" ] &&
            ! "$level" --require "$unexplained" "$scratch/$model.cpuid" 2>/dev/null; then
            verdict="may fail"
        fi
        echo "$program under $model: $seen; requirement $requirement; says $verdict"
        if [ "$seen" = runs ]; then
            check_eq "$program under $model: it runs, and qvl-needs says so" "$verdict" runs
        else
            check "$program under $model: it fails ($seen), and qvl-needs does not say it runs" \
                test "$verdict" != runs
        fi
    done
done

# What each program is, as its source says it (not as the program under test reports it).
kinds() {  # kinds PROGRAM: "gated:..." "unexplained:..." of its JSON
    python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); print(o["requirement"], "gated=" + ",".join(o["gated"]), "unexplained=" + ",".join(o["unexplained"]))' \
        "$scratch/$1.json"
}
for program in builtin_check clones ifunc cpuid_global dispatch_table; do
    out=$(kinds "$program")
    check "$program: AVX2 behind its check is gated, and the requirement is x86-64" \
        bash -c "[[ '$out' == 'x86-64 gated='*avx2*' unexplained=' ]]"
done
out=$(kinds pointer_table)
check "pointer_table: AVX2 reached only through data is unexplained" \
    bash -c "[[ '$out' == 'x86-64 gated= unexplained='*avx2* ]]"
# The same programs for Windows, where MinGW-w64 is installed (it has no ifunc, hence no
# target_clones, and no ISA marker): each needs what its ELF twin needs. The -march=x86-64-v3
# loops are left out, since the two compilers' code differs there beyond the loops.
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
    for program in loops-x86-64 loops-x86-64-v2 unconditional builtin_check cpuid_global \
        dispatch_table pointer_table; do
        case $program in
            loops-*) source_file=loops.c march=-march=${program#loops-} ;;
            *) source_file=$program.c march= ;;
        esac
        # shellcheck disable=SC2086
        x86_64-w64-mingw32-gcc -O3 $march -o "$scratch/$program.exe" "$sources/$source_file" ||
            { check "$program.exe builds" false; continue; }
        "$needs" --json "$scratch/$program.exe" >"$scratch/$program.exe.json"
        check_eq "$program.exe: status" "$?" 0
        check_eq "$program.exe: the requirement and gated features of its ELF twin" \
            "$(python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); print(o["format"], o["requirement"], o["gated"] != [], o["unexplained"])' "$scratch/$program.exe.json")" \
            "$(python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); print("pe", o["requirement"], o["gated"] != [], o["unexplained"])' "$scratch/$program.json")"
    done
else
    echo "NOTE: x86_64-w64-mingw32-gcc is not installed; the PE twins were not checked"
fi
check_eq "marker: the ISA level the linker recorded" \
    "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["marker"])' "$scratch/marker.json")" \
    x86-64-v2
finish
