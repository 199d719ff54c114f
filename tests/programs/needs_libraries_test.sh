# SPDX-License-Identifier: MIT
# qvl-needs --with-libraries: a program is what it loads. A baseline client of a library built
# for x86-64-v3 (whose plain loop GCC vectorizes with AVX2) runs nowhere below v3, though the
# client alone needs only the baseline; the loader finds the library as ld.so(8) says, by the
# client's RUNPATH, links followed, a copy only under glibc-hwcaps/x86-64-v3/ taken only on a
# machine of that level. In an artefact the library is found in the artefact's own tree. A
# library that cannot be found is named. Where qemu-user runs, each client's fate under
# qemu64, Nehalem and Haswell agrees with --on on that model's own dump.
# Usage: needs_libraries_test.sh QVL_NEEDS QVL_CPUID_DUMP
source "$(dirname "$0")/lib.sh"
needs=$1
cpuid_dump=$2
sources=$(dirname "$0")/needs
command -v gcc >/dev/null || skip "gcc is not installed; it builds the programs qvl-needs reads"
needs_avx2() { [[ $1 == x86-64-v3* || $1 == *avx2* ]]; }
line() { sed -n "$1p" "$2"; }

# app/bin/client needs libsum.so.1, found through $ORIGIN/../lib, where it is a link to
# libsum.so.1.0, built for v3.
app=$scratch/app
mkdir -p "$app/bin" "$app/lib"
gcc -O3 -shared -fPIC -march=x86-64-v3 -Wl,-soname,libsum.so.1 -o "$app/lib/libsum.so.1.0" \
    "$sources/libsum.c"
ln -s libsum.so.1.0 "$app/lib/libsum.so.1"
ln -s libsum.so.1 "$app/lib/libsum.so"
# shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
gcc -O2 -march=x86-64 -o "$app/bin/client" "$sources/libsum_client.c" -L"$app/lib" -lsum \
    -Wl,--enable-new-dtags,-rpath,'$ORIGIN/../lib'
lib=$(readlink -f "$app/lib/libsum.so.1.0")

check_eq "alone, the client needs the baseline" "$("$needs" "$app/bin/client" | head -n 1)" x86-64
"$needs" --with-libraries "$app/bin/client" >"$scratch/with.txt"
check_eq "with its libraries: answered" "$?" 0
with=$(line 1 "$scratch/with.txt")
check "with its libraries it needs what libsum needs (got $with)" needs_avx2 "$with"
check "a program with its libraries is a program artefact" bash -c \
    "line2=\$(sed -n 2p '$scratch/with.txt'); [[ \$line2 == 'program, '* ]]"
check "libsum, found through RUNPATH and two links, sets it" grep -qxF "set by: $lib ($with)" \
    "$scratch/with.txt"
check "libc is loaded too" grep -q '^==> .*/libc\.so\.6 <==$' "$scratch/with.txt"
check_eq "--requirement joins the libraries too" \
    "$("$needs" --requirement --with-libraries "$app/bin/client")" "$with"

# A library removed after linking is named, and the rest answered.
gcc -O2 -shared -fPIC -o "$scratch/libgone.so" "$sources/libsum.c"
gcc -O2 -o "$scratch/orphan" "$sources/libsum_client.c" -L"$scratch" -lgone
rm "$scratch/libgone.so"
"$needs" --with-libraries "$scratch/orphan" >"$scratch/orphan.txt"
check "a library not found is named" grep -qxF \
    "not found: libgone.so, needed by $scratch/orphan" "$scratch/orphan.txt"
"$needs" --json --with-libraries "$scratch/orphan" | tail -n 1 >"$scratch/orphan.json"
check "and in JSON" grep -qF \
    "\"not_found\":[{\"library\":\"libgone.so\",\"needed_by\":[\"$scratch/orphan\"]}]" \
    "$scratch/orphan.json"

# A copy only under glibc-hwcaps/x86-64-v3/: the loader takes it on a v3 machine alone, so
# below v3 the client does not start.
hw=$scratch/hw
mkdir -p "$hw/bin" "$hw/lib/glibc-hwcaps/x86-64-v3"
gcc -O3 -shared -fPIC -march=x86-64 -Wl,-soname,libsum.so.1 \
    -o "$hw/lib/glibc-hwcaps/x86-64-v3/libsum.so.1" "$sources/libsum.c"
cp "$app/bin/client" "$hw/bin/"
check_eq "a library only under glibc-hwcaps/x86-64-v3/ makes the program need v3" \
    "$("$needs" --requirement --with-libraries "$hw/bin/client")" x86-64-v3

# In an artefact: the library from the artefact's own tree, through the same links; libc,
# which the tar does not hold, named with what needs it.
tar -C "$app" -cf "$scratch/app.tar" bin lib
"$needs" --with-libraries "$scratch/app.tar" >"$scratch/tar.txt"
check "the tar's client with its libraries" grep -qxF \
    "with its libraries: $scratch/app.tar:bin/client ($with)" "$scratch/tar.txt"
check "libc, which the tar does not hold, is named" grep -qxF \
    "not found: libc.so.6, needed by $scratch/app.tar:bin/client" \
    "$scratch/tar.txt"
"$needs" "$scratch/app.tar" >"$scratch/tar-alone.txt"
check "without the option, no library is looked for" bash -c \
    "! grep -qE '^(with its libraries|not found):' '$scratch/tar-alone.txt'"

# A PE program finds its DLL beside it, whatever the case of its name.
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
    mkdir -p "$scratch/win"
    x86_64-w64-mingw32-gcc -O3 -march=x86-64-v3 -shared -o "$scratch/win/SUM.dll" \
        "$sources/libsum.c" 2>/dev/null
    x86_64-w64-mingw32-gcc -O2 -o "$scratch/win/client.exe" "$sources/libsum_client.c" \
        "$scratch/win/SUM.dll"
    mv "$scratch/win/SUM.dll" "$scratch/win/sum.dll"
    "$needs" --with-libraries "$scratch/win/client.exe" >"$scratch/win.txt"
    check "the PE client needs what its DLL needs" needs_avx2 "$(line 1 "$scratch/win.txt")"
    check "the DLL is found beside it" grep -qxF "==> $scratch/win/sum.dll <==" "$scratch/win.txt"
    check "a system DLL is named as not found" grep -qi '^not found: kernel32\.dll' \
        "$scratch/win.txt"
fi

# The dynamic truth.
if command -v qemu-x86_64 >/dev/null && [ "${QVL_SANITIZED:-0}" != 1 ] &&
    [ "${QVL_STATIC:-1}" = 1 ]; then
    for model in qemu64 Nehalem Haswell; do
        timeout 120 qemu-x86_64 -cpu "$model" "$cpuid_dump" >"$scratch/$model.cpuid" 2>/dev/null
        check_eq "$model: its dump" "$?" 0
        for program in "$app/bin/client" "$hw/bin/client"; do
            # The shell reports a death by signal: in a substitution, to nowhere.
            status=$( (timeout 120 qemu-x86_64 -cpu "$model" "$program" >/dev/null 2>&1); echo $?) 2>/dev/null
            said=$("$needs" --with-libraries --on "$scratch/$model.cpuid" -- "$program" |
                sed -n "s|^on $scratch/$model.cpuid: ||p")
            # No false "runs"; and no "does not run" where it runs ("may fail" is no promise).
            if [ "$status" = 0 ]; then
                check "$program runs on $model, and --on does not deny it ($said)" \
                    test "${said#does not run}" = "$said"
            else
                check "$program fails on $model (status $status), and --on does not say it runs" \
                    test "$said" != "runs it"
            fi
        done
    done
fi
finish
