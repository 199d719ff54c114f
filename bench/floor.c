// SPDX-License-Identifier: MIT
/* The least a program can do and still produce this report through C stdio: 56 lines with 53
 * flushes, and nothing else. Built static, as qvl-sysinfo is; the benchmark compares against
 * it. */
#include <stdio.h>

#include "floor_probe.h"

int main(void) {
    struct floor_facts facts;
    probe(&facts);
    printf("qvl-sysinfo: system information utility\nCopyright (C) %d The qvl-sysinfo Authors\n\n",
           facts.year);
    printf("%s\n", facts.vendor);
    fflush(stdout);
    printf("%s\n", facts.brand);
    fflush(stdout);
    for (int i = 0; i < 51; ++i) {
        fputs((facts.leaf1_ecx >> (i % 32)) & 1 ? "         AVX OK\n" : "         AVX -\n", stdout);
        fflush(stdout);
    }
    return 0;
}
