/* SPDX-License-Identifier: MIT */
/* Loops the compiler vectorizes for whatever -march it is given. */
#include <stdio.h>

float a[4096], b[4096];
unsigned long long bits[4096];

int main(int argc, char **argv) {
    (void)argv;
    for (int i = 0; i < 4096; ++i) a[i] = a[i] * b[i] + (float)argc;
    unsigned long long ones = 0;
    for (int i = 0; i < 4096; ++i) ones += (unsigned long long)__builtin_popcountll(bits[i] + (unsigned)argc);
    /* For x86-64 GCC writes this as TZCNT, which older processors run as BSF. */
    for (int i = 0; i < 4096; ++i) ones += (unsigned long long)__builtin_ctzll(bits[i] | 1U << (i & 31));
    printf("%f %llu\n", a[argc], ones);
    return 0;
}
