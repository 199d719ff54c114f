# SPDX-License-Identifier: MIT
# Prints the reason each skipped test of the last ctest run left in DIR, one file per test.
# Usage: cmake -DDIR=... -P report_skipped_tests.cmake
file(GLOB tests RELATIVE "${DIR}" "${DIR}/*")
list(SORT tests)
foreach(test IN LISTS tests)
    file(READ "${DIR}/${test}" reason)
    string(STRIP "${reason}" reason)
    message("Skipped ${test}: ${reason}")
endforeach()
