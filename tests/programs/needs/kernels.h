/* SPDX-License-Identifier: MIT */
/* The kernels that the dispatching programs pick between, over an array of 0..4095, and the
   check of their sum: a wrong result is a failure the dynamic oracle sees, as SIGILL is. */
#ifndef QVL_NEEDS_KERNELS_H
#define QVL_NEEDS_KERNELS_H

#include <stdio.h>

#define KERNEL __attribute__((noinline, unused))

static int v[4096];

__attribute__((target("avx2"))) KERNEL static int sum_avx2(const int* p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

__attribute__((target("sse4.1"))) KERNEL static int sum_sse41(const int* p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * (i >= 0);
    return s;
}

KERNEL static int sum_plain(const int* p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

static void fill(void) {
    for (int i = 0; i < 4096; ++i) v[i] = i;
}

/* Prints the sum; 0 where it is right, 1 where not. */
static int report_sum(int s) {
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}

#endif
