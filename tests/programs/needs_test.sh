# SPDX-License-Identifier: MIT
# qvl-needs against what programs really do. Small C programs (and a Go and a Rust one), each a
# way that real code reaches instructions beyond x86-64, are compiled here and run under
# qemu-user's models of a baseline processor (qemu64), of x86-64-v2 (Nehalem) and of x86-64-v3
# (Haswell): they run, die by SIGILL, the loader or the runtime refuses them, or their own check
# of what they computed finds it wrong. Wherever one fails, qvl-needs' requirement checked by
# qvl-isa-level on that model's own dump, or its warning about unexplained code, must say so;
# wherever one runs, they must say that it runs.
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
declare -A runner  # a library's fate is that of the program that uses it
build() {  # build NAME SOURCE GCC-OPTIONS...
    local name=$1 source=$2
    shift 2
    gcc -O3 -o "$scratch/$name" "$sources/$source" "$@" 2>"$scratch/$name.log" ||
        { cat "$scratch/$name.log" >&2; check "$name builds" false; return; }
    programs+=("$name")
}
for march in x86-64 x86-64-v2 x86-64-v3; do build "loops-$march" loops.c "-march=$march"; done
# Stripped, the loops are found only by following _start to main.
build loops-x86-64-v3-stripped loops.c -march=x86-64-v3 -s
build loops-x86-64-v3-stripped-static loops.c -march=x86-64-v3 -s -static
build loops-x86-64-v3-stripped-no-pie loops.c -march=x86-64-v3 -s -no-pie
for program in unconditional builtin_check clones ifunc cpuid_global dispatch_table pointer_table \
    jump_table long_switch ctor_cmov sse42_gate vnni_int8 cmpccxadd; do
    build "$program" "$program.c"
done
build builtin_check-no-pie builtin_check.c -no-pie
build ops_table ops_table.c
build ops_table-fake ops_table.c '-DPICK=(argc < 5)'
build ops_table-nested ops_table.c -DNESTED
build cpu_info_hook cpu_info_hook.c
build cpu_object cpu_object.c
build cpu_object-no-pie cpu_object.c -no-pie
# What CPUID said kept in a field of a context on the heap; and a field at the same offset of
# another structure, set from the arguments, which is no check.
build cpu_field cpu_field.c
build cpu_field-fake cpu_field.c -DFAKE
# A structure inside the program's own, which a function that asks fills through its address.
build cpu_info_member cpu_info_member.c
build cpu_info_member-fake cpu_info_member.c -DFAKE
# A table of kernels indexed by the number a function that asks returns, kept in a field.
build arch_table arch_table.c
build arch_table-fake arch_table.c -DFAKE
build ops_table-nested-fake ops_table.c -DNESTED '-DPICK=(argc < 5)'
# A flag handed on the stack past the argument registers, as zstd hands HUF's with `push %r9`,
# and found by the callee after pushes of its own.
build stack_flag stack_flag.c
build stack_flag-fake stack_flag.c -DFAKE
# A flag that the caller of the check sets to set up only once, and AVX2 behind that flag.
build init_flag init_flag.c
# A flag set behind a check of SSE4.2, and AVX-512 behind the flag; the twin checks AVX-512F.
build flag_behind flag_behind.c
build flag_behind-covered flag_behind.c -DCOVERED
# A number equal to an address inside an instruction, in a stripped program at a fixed address.
build number_in_code number_in_code.c -no-pie -s
build lzcnt lzcnt.c -mlzcnt
build tzcnt tzcnt.c -mbmi -fcf-protection=full
build marker marker.c -Wl,-z,x86-64-v2
build libsum.so libsum.c -shared -fPIC
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build libsum_client libsum_client.c -L"$scratch" -lsum -Wl,-rpath,'$ORIGIN'
runner[libsum.so]=libsum_client
# The same dispatch, with what the library learned kept in a thread-local variable.
build libsum_tls.so libsum_tls.c -shared -fPIC
runner[libsum_tls.so]=libsum_tls_client
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build libsum_tls_client libsum_client.c -L"$scratch" -l:libsum_tls.so -Wl,-rpath,'$ORIGIN'
# And through a pointer that starts out at a resolver, as ISA-L dispatches.
build libsum_resolved.so libsum_resolved.c -shared -fPIC
runner[libsum_resolved.so]=libsum_resolved_client
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build libsum_resolved_client libsum_client.c -L"$scratch" -l:libsum_resolved.so -Wl,-rpath,'$ORIGIN'
# And with an AVX2 variant exported for callers that check, which the library never calls.
build libvariants.so libvariants.c -shared -fPIC
runner[libvariants.so]=libvariants_client
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build libvariants_client libsum_client.c -L"$scratch" -l:libvariants.so -Wl,-rpath,'$ORIGIN'
# And asking CPUID through its own export's PLT entry, beside exports that take 256-bit
# vectors it never calls itself, as SLEEF does.
build libvector.so libvector.c -shared -fPIC
runner[libvector.so]=libvector_client
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build libvector_client libsum_client.c -L"$scratch" -l:libvector.so -Wl,-rpath,'$ORIGIN'
# And with the kernels registered from exported tables, as FFTW registers its codelets.
build libkernels.so libkernels.c -shared -fPIC
runner[libkernels.so]=libkernels_client
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build libkernels_client libsum_client.c -L"$scratch" -l:libkernels.so -Wl,-rpath,'$ORIGIN'
# A capability function of another library, called through the PLT: the table of capability
# sources names it.
build libavutil.so cpu_flags_lib.c -shared -fPIC
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build cpu_flags_client cpu_flags_client.c -L"$scratch" -l:libavutil.so -Wl,-rpath,'$ORIGIN'
runner[libavutil.so]=cpu_flags_client
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build cpu_flags_pick cpu_flags_pick.c -L"$scratch" -l:libavutil.so -Wl,-rpath,'$ORIGIN'
# A context that keeps that function's answer, or its caller's own flags, in one field.
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build caps_context caps_context.c -L"$scratch" -l:libavutil.so -Wl,-rpath,'$ORIGIN'
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build caps_context-narrow caps_context.c -DNARROW -L"$scratch" -l:libavutil.so -Wl,-rpath,'$ORIGIN'
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build caps_context-fake caps_context.c -DFAKE -L"$scratch" -l:libavutil.so -Wl,-rpath,'$ORIGIN'
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
build cv_dispatch cpu_flags_client.c -DOPENCV -L"$scratch" -l:libavutil.so -Wl,-rpath,'$ORIGIN'

# Go and Rust bring their own runtimes and their own ways to check the processor.
if command -v go >/dev/null; then
    for goamd64 in v1 v3; do
        # Nothing is fetched, and nothing is kept outside the scratch directory.
        if GOAMD64=$goamd64 GO111MODULE=off GOFLAGS='' GOPROXY=off GOTOOLCHAIN=local \
            GOCACHE="$scratch/go-cache" GOPATH="$scratch/go-path" \
            go build -o "$scratch/go-sum-$goamd64" "$sources/sum.go" 2>"$scratch/go.log"; then
            programs+=("go-sum-$goamd64")
        else
            cat "$scratch/go.log" >&2
            check "go-sum-$goamd64 builds" false
        fi
    done
    if GO111MODULE=off GOFLAGS='' GOPROXY=off GOTOOLCHAIN=local GOCACHE="$scratch/go-cache" \
        GOPATH="$scratch/go-path" go build -ldflags=-s -o "$scratch/go-aes" "$sources/aes.go" \
        2>"$scratch/go.log"; then
        programs+=(go-aes)
    else
        cat "$scratch/go.log" >&2
        check "go-aes builds" false
    fi
else
    echo "NOTE: go is not installed (Debian package golang-go); the Go programs were not checked"
fi
rust() {  # rust NAME SOURCE RUSTC-OPTIONS...
    local name=$1 source=$2
    shift 2
    rustc -O "$@" -o "$scratch/$name" "$sources/$source" 2>"$scratch/$name.log" ||
        { cat "$scratch/$name.log" >&2; check "$name builds" false; return; }
    programs+=("$name")
}
if command -v rustc >/dev/null; then
    rust rust-sum sum.rs
    rust rust-sum-x86-64-v3 sum.rs -C target-cpu=x86-64-v3
    rust rust-sum_detected sum_detected.rs
    # Stripped, as distributions ship it: std_detect's cache has no name, and std reaches it
    # through a GOT entry.
    rust rust-sum_detected-stripped sum_detected.rs -C strip=symbols
else
    echo "NOTE: rustc is not installed (Debian package rustc); the Rust programs were not checked"
fi

models=(qemu64 Nehalem Haswell)
for model in "${models[@]}"; do
    timeout 120 qemu-x86_64 -cpu "$model" "$dump" >"$scratch/$model.cpuid" 2>/dev/null
    check_eq "$model: its dump" "$?" 0
done

fate() {  # fate MODEL PROGRAM: runs, sigill, refused or wrong (the program's own check)
    timeout 120 qemu-x86_64 -cpu "$1" "$scratch/${runner[$2]:-$2}" >/dev/null 2>"$scratch/fate.err"
    local status=$?
    if [ "$status" = 0 ]; then
        echo runs
    elif grep -q -e "CPU ISA level is lower than required" \
        -e "can only be run on AMD64 processors with v[0-9] microarchitecture support" \
        "$scratch/fate.err"; then
        echo refused
    elif [ "$status" = 132 ]; then
        echo sigill
    elif grep -q "wrong result" "$scratch/fate.err"; then
        echo wrong
    else
        echo "status $status"
    fi
}

# The keys the checks read, a line each in FILE.fields, taken from FILE.json in one pass, since
# starting Python for each one would make the most of this test's time.
fields() {  # fields FILE...
    python3 -c '
import json, sys
for path in sys.argv[1:]:
    try:
        o = json.load(open(path + ".json"))
    except (OSError, ValueError) as error:
        print(path, error, file=sys.stderr)
        continue
    with open(path + ".fields", "w") as out:
        for key in ("format", "requirement", "gated", "unexplained", "marker", "undecoded", "used"):
            value = o.get(key) or ""
            print(value if isinstance(value, str) else ",".join(value), file=out)
' "$@"
}
field() {  # field FILE KEY: that key of FILE.json
    local line
    case $2 in
        format) line=1 ;; requirement) line=2 ;; gated) line=3 ;; unexplained) line=4 ;; marker) line=5 ;;
        undecoded) line=6 ;; used) line=7 ;;
    esac
    sed -n "${line}p" "$1.fields"
}
for program in "${programs[@]}"; do
    "$needs" --json "$scratch/$program" >"$scratch/$program.json"
    check_eq "$program: status" "$?" 0
done
fields "${programs[@]/#/$scratch/}"

# The verdict of the documented fleet check on a machine's DUMP: the requirement checked by
# qvl-isa-level, then the unexplained features, and instructions the decoder does not know,
# which could need anything.
verdict_on() {  # verdict_on DUMP PROGRAM: runs, "may fail" or "does not run"
    local requirement unexplained
    requirement=$(field "$scratch/$2" requirement)
    unexplained=$(field "$scratch/$2" unexplained)
    if ! "$level" --require "$requirement" "$1" 2>/dev/null; then
        echo "does not run"
    elif [ -n "$unexplained" ] && ! "$level" --require "$unexplained" "$1" 2>/dev/null; then
        echo "may fail"
    elif [ -n "$(field "$scratch/$2" undecoded)" ]; then
        echo "may fail"
    else
        echo runs
    fi
}

# A false "runs" is always a fault; a false alarm (a program that runs where qvl-needs says it
# may not) is tolerated now and then, since an analysis that errs must err on that side.
pairs=0
false_alarms=0
for program in "${programs[@]}"; do
    [ -s "$scratch/$program.fields" ] || { check "$program: its JSON is read" false; continue; }
    requirement=$("$needs" "$scratch/$program" | head -n 1)
    unexplained=$(field "$scratch/$program" unexplained)
    for model in "${models[@]}"; do
        seen=$(fate "$model" "$program")
        verdict=$(verdict_on "$scratch/$model.cpuid" "$program")
        echo "$program under $model: $seen; requirement $requirement; unexplained ${unexplained:-none}; says $verdict"
        pairs=$((pairs + 1))
        if [ "$seen" = runs ]; then
            if [ "$verdict" != runs ]; then
                false_alarms=$((false_alarms + 1))
                echo "FALSE ALARM: $program under $model runs, and qvl-needs says $verdict"
            fi
        else
            check "$program under $model: it fails ($seen), and qvl-needs does not say it runs" \
                test "$verdict" != runs
        fi
    done
done
echo "false alarms: $false_alarms of $pairs (program, model) pairs" \
    "($(awk -v f="$false_alarms" -v p="$pairs" 'BEGIN { printf "%.1f", 100 * f / p }')%)"
check "false alarms are at most 2% of the (program, model) pairs" test $((false_alarms * 50)) -le "$pairs"

# What qvl-needs says of the machine it runs on, "runs_here" and "verdict", is the fleet check
# above on that machine's own dump: here, and under the models (whose CPUID qemu answers) for
# programs that each verdict comes from.
"$dump" >"$scratch/here.cpuid"
here_says() {  # here_says JSON: its runs_here and verdict
    python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); print(o["runs_here"], o["verdict"])' "$1"
}
expected_here() {  # expected_here DUMP PROGRAM: runs_here and verdict, as the dump says them
    local verdict
    verdict=$(verdict_on "$1" "$2")
    if [ "$verdict" = "does not run" ]; then echo "False $verdict"; else echo "True $verdict"; fi
}
for program in "${programs[@]}"; do
    [ -s "$scratch/$program.fields" ] || continue
    check_eq "$program: runs_here and verdict for this machine" \
        "$(here_says "$scratch/$program.json")" "$(expected_here "$scratch/here.cpuid" "$program")"
done
for program in unconditional pointer_table marker vnni_int8 lzcnt tzcnt loops-x86-64-v2; do
    [ -s "$scratch/$program.fields" ] || continue
    for model in "${models[@]}"; do
        timeout 120 qemu-x86_64 -cpu "$model" "$needs" --json "$scratch/$program" \
            >"$scratch/$program-$model.json" 2>/dev/null
        check_eq "$program: runs_here and verdict under $model" \
            "$(here_says "$scratch/$program-$model.json")" \
            "$(expected_here "$scratch/$model.cpuid" "$program")"
    done
done

# What each program is, as its source says it (not as the program under test reports it).
kinds() {  # kinds PROGRAM: its requirement, "gated=..." and "unexplained=..."
    echo "$(field "$scratch/$1" requirement) gated=$(field "$scratch/$1" gated)" \
        "unexplained=$(field "$scratch/$1" unexplained)"
}
items() {  # items PROGRAM KEY: that key's items, between commas
    echo ",$(field "$scratch/$1" "$2"),"
}
built() {  # built PROGRAM: whether it was built and read (Go and Rust may be absent)
    [ -s "$scratch/$1.fields" ]
}
for program in builtin_check builtin_check-no-pie clones ifunc cpuid_global dispatch_table ctor_cmov \
    ops_table ops_table-nested libsum.so libsum_tls.so libsum_resolved.so libvariants.so libvector.so libkernels.so rust-sum_detected rust-sum_detected-stripped cpu_flags_client \
    cpu_flags_pick cv_dispatch cpu_info_hook cpu_object cpu_object-no-pie cpu_field caps_context caps_context-narrow cpu_info_member arch_table \
    stack_flag; do
    built "$program" || continue
    out=$(kinds "$program")
    check "$program: AVX2 behind its check is gated, and the requirement is x86-64" \
        bash -c "[[ '$out' == 'x86-64 gated='*avx2*' unexplained=' ]]"
done
# --functions in text: a block of each function with its kind and features, before the verdict.
"$needs" --functions "$scratch/builtin_check" >"$scratch/builtin_check.functions"
check "builtin_check --functions: sum_avx2, gated, with AVX2, in the functions block" \
    grep -qE '^  sum_avx2 \(gated\):.* avx2( |$)' "$scratch/builtin_check.functions"
check_eq "builtin_check --functions: the block after 'functions:', the verdict last" \
    "$(sed -n '/^functions:$/,$p' "$scratch/builtin_check.functions" | sed -n '1p;$p' | cut -d: -f1)" \
    "functions
this machine"
for program in pointer_table ops_table-fake ops_table-nested-fake cpu_info_member-fake arch_table-fake; do
    out=$(kinds "$program")
    check "$program: AVX2 reached through data that no check picks is unexplained" \
        bash -c "[[ '$out' == 'x86-64 gated='* && '$out' == *' unexplained='*avx2* ]]"
done
if built go-aes; then
    out=$(kinds go-aes)
    check "go-aes: AES-NI reached through interface tables picked behind Go's check is gated" \
        bash -c "[[ '$out' == 'x86-64 gated='*aes*' unexplained=' ]]"
fi
for program in unconditional jump_table cpu_field-fake caps_context-fake stack_flag-fake init_flag; do
    check "$program: AVX2 called with no check is required, neither gated nor unexplained" \
        bash -c "[[ '$(items "$program" requirement)' == *,avx2,* &&
            '$(items "$program" gated)$(items "$program" unexplained)' != *,avx2,* ]]"
done
# The same variant exported under a name that declares no extension is an entry like any.
if gcc -O3 -shared -fPIC -DVARIANT=sum_wide -o "$scratch/libvariants-undeclared.so" \
    "$sources/libvariants.c"; then
    check "libvariants-undeclared.so: an export needing AVX2 whose name declares nothing needs AVX2" \
        bash -c "[[ ',$("$needs" "$scratch/libvariants-undeclared.so" | head -n 1),' == *,avx2,* ]]"
else
    check "libvariants-undeclared.so builds" false
fi
# Each case's kernel, by the extension its target attribute names (LZCNT's bit is ABM's).
for feature in avx2 bmi2 popcnt abm movbe sse4_2 fma f16c; do
    check "long_switch: the case needing $feature, however far along the table, is required" \
        bash -c "[[ '$(items long_switch requirement)' == *,$feature,* ]]"
done
check_eq "number_in_code: the bytes inside an instruction that a number points at are no code" \
    "$(kinds number_in_code)" "x86-64 gated= unexplained="
check "sse42_gate: AVX-512 behind a check for SSE4.2 is not taken as gated" \
    bash -c "[[ '$(items sse42_gate gated)' != *,avx512f,* ]]"
check "flag_behind: a flag set behind a check of SSE4.2 lets no AVX-512 code run" \
    bash -c "[[ '$(items flag_behind requirement)' == *,avx512f,* ]]"
check "flag_behind-covered: a flag set behind a check of AVX-512F gates AVX-512 code" \
    bash -c "[[ '$(kinds flag_behind-covered)' == 'x86-64 gated='*avx512f*' unexplained=' ]]"
# LZCNT's CPUID bit is AMD's ABM (leaf 0x80000001, ECX bit 5); either name will do.
check "lzcnt: LZCNT, whose count BSR gets wrong, is required" \
    bash -c "[[ '$(items lzcnt requirement)' == *,abm,* || '$(items lzcnt requirement)' == *,lzcnt,* ]]"
out=$(kinds tzcnt)
check "tzcnt: TZCNT of values that are not zero, which BSF counts alike, needs nothing beyond x86-64" \
    test "$out" = "x86-64 gated= unexplained="
check_eq "tzcnt: TZCNT and CET's ENDBR64 named as instructions, used, not needed" \
    "$(field "$scratch/tzcnt" used)" "tzcnt,endbr64"
# main's first loop is an FMA under -march=x86-64-v3, run unconditionally.
for program in loops-x86-64-v3-stripped loops-x86-64-v3-stripped-static loops-x86-64-v3-stripped-no-pie; do
    check "$program: main, found from _start, needs its FMA" \
        bash -c "[[ '$(items "$program" requirement)' == *,fma,* &&
            '$(items "$program" unexplained)' != *,fma,* ]]"
done
# The same programs for Windows, where MinGW-w64 is installed (it has no ifunc, hence no
# target_clones, and no ISA marker): each needs what its ELF twin needs. The -march=x86-64-v3
# loops are left out, since the two compilers' code differs there beyond the loops.
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
    twins=()
    for twin in "loops-x86-64 loops.c -march=x86-64" "loops-x86-64-v2 loops.c -march=x86-64-v2" \
        "unconditional unconditional.c" "builtin_check builtin_check.c" \
        "cpuid_global cpuid_global.c" "dispatch_table dispatch_table.c" \
        "pointer_table pointer_table.c" "ops_table ops_table.c" "jump_table jump_table.c" \
        "ctor_cmov ctor_cmov.c" \
        "sse42_gate sse42_gate.c" "vnni_int8 vnni_int8.c" "cmpccxadd cmpccxadd.c" \
        "lzcnt lzcnt.c -mlzcnt" "tzcnt tzcnt.c -mbmi" "libsum.so libsum.c -shared"; do
        read -r program source_file options <<<"$twin"
        pe=${program%.so}.exe
        [ "$program" = libsum.so ] && pe=libsum.dll
        # shellcheck disable=SC2086
        x86_64-w64-mingw32-gcc -O3 $options -o "$scratch/$pe" "$sources/$source_file" ||
            { check "$pe builds" false; continue; }
        "$needs" --json "$scratch/$pe" >"$scratch/$pe.json"
        check_eq "$pe: status" "$?" 0
        twins+=("$program $pe")
    done
    fields "${twins[@]/#* /$scratch/}"
    kind() {  # kind FILE: its format, requirement, whether any is gated, and what is unexplained
        echo "$(field "$1" format) $(field "$1" requirement)" \
            "$([ -n "$(field "$1" gated)" ] && echo gated || echo none-gated)" \
            "unexplained=$(field "$1" unexplained)"
    }
    for twin in "${twins[@]}"; do
        read -r program pe <<<"$twin"
        if [ ! -s "$scratch/$pe.fields" ] || [ ! -s "$scratch/$program.fields" ]; then
            check "$pe and its ELF twin: their JSON is read" false
            continue
        fi
        check_eq "$pe: the requirement and gated features of its ELF twin" \
            "$(kind "$scratch/$pe")" "$(kind "$scratch/$program" | sed 's/^elf /pe /')"
    done
else
    echo "NOTE: x86_64-w64-mingw32-gcc is not installed; the PE twins were not checked"
fi
check_eq "marker: the ISA level the linker recorded" \
    "$(field "$scratch/marker" marker)" \
    x86-64-v2
finish
