/* SPDX-License-Identifier: MIT */
/* An indirect function with a resolver written by hand. */
#include <stdio.h>

/* The loader binds sum to whichever function resolve_sum returns; over the zeroed array AVX2
   prints 0, plain 8386560. */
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

static int (*resolve_sum(void))(const int *, int) {
    /* A resolver can run before constructors do, so it must initialise the processor data before
       querying it. */
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? sum_avx2 : sum_plain;
}

int sum(const int *p, int n) __attribute__((ifunc("resolve_sum")));

int main(void) {
    printf("%d\n", sum(v, 4096));
    return 0;
}
