/* SPDX-License-Identifier: MIT */
/* A constant table of function pointers, called with no check: AVX2 through data. */
#include <stdio.h>

int v[4096];

__attribute__((target("avx2"), noinline)) static int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] ^ i;
    return s;
}

static int (*const kernels[])(const int *, int) = {sum_avx2, sum_plain};

int main(int argc, char **argv) {
    (void)argv;
    printf("%d\n", kernels[(argc - 1) & 1](v, 4096));
    return 0;
}
