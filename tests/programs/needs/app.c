/* SPDX-License-Identifier: MIT */
/* The manuals' ./app: a loop built for AVX2, which runs whatever the processor. */
#include <stdio.h>

int v[1024];

int main(void) {
    for (int i = 0; i < 1024; ++i) v[i] = i * 3;
    long s = 0;
    for (int i = 0; i < 1024; ++i) s += (long)v[i] * v[i];
    printf("%ld\n", s);
    return 0;
}
