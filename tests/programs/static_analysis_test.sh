# SPDX-License-Identifier: MIT
# clang-tidy (.clang-tidy), cppcheck and clang-format over the whole tree. Each runs only where
# it is installed; none installed is a skip.
# Usage: static_analysis_test.sh SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/lib.sh"
src=$1
build=$2
cd "$src" || exit 1
sources=$(git ls-files '*.cpp' 2>/dev/null || find src tests fuzz -name '*.cpp')
headers=$(git ls-files '*.h' 2>/dev/null || find src tests fuzz -name '*.h')
ran=0

# clang-tidy counts the diagnostics it suppresses in headers ("315405 warnings generated.") even
# when it finds nothing; a tool's output is shown only when it fails.
quiet_check() {  # quiet_check DESCRIPTION COMMAND...
    local what=$1
    shift
    local status=0
    "$@" >"$scratch/tool.log" 2>&1 || status=$?
    check_eq "$what: exit status" "$status" 0
    [ "$status" = 0 ] || cat "$scratch/tool.log" >&2
}

if command -v clang-tidy >/dev/null; then
    ran=1
    # The fuzz targets are not in an ordinary build's compilation database: check them with the
    # library's flags and the fuzz folder's includes.
    app_sources=$(grep -v '^fuzz/' <<<"$sources")
    quiet_check "clang-tidy is clean" clang-tidy -p "$build" --quiet $app_sources
    quiet_check "clang-tidy is clean on the fuzz targets" clang-tidy --quiet fuzz/*.cpp -- \
        -std=c++17 -Isrc/libqvl -Itests/support -DQVL_SYSINFO_VERSION=\"0\"
fi
if command -v cppcheck >/dev/null; then
    ran=1
    # Only the x86-64 configuration exists; the test macros and parameter structs are used
    # through GoogleTest, which cppcheck cannot see into. Only this tree's files: a build may
    # compile Zydis's sources too, which are not ours to lint.
    quiet_check "cppcheck is clean" cppcheck --project="$build/compile_commands.json" --library=googletest \
        --file-filter="$PWD/*" \
        --enable=warning,style,performance,portability --std=c++17 -D__x86_64__ -D__GNUC__ \
        --suppress=missingIncludeSystem --suppress='unusedStructMember:*/tests/*' \
        --inline-suppr --error-exitcode=1 -q
fi
if command -v clang-format >/dev/null; then
    ran=1
    quiet_check "the tree is formatted by .clang-format" clang-format --dry-run -Werror $sources $headers
fi
[ "$ran" = 1 ] || skip "none of clang-tidy, cppcheck and clang-format is installed"
finish
