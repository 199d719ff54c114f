/* SPDX-License-Identifier: MIT */
/* A constructor picks the implementation with a conditional move; main calls through the
   pointer, so the AVX2 code is reached only where the check allowed it. */
#include <stdio.h>

int v[4096];

__attribute__((target("avx2"), noinline)) static int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

static int (*impl)(const int *, int);

__attribute__((constructor)) static void pick(void) {
    __builtin_cpu_init();
    impl = __builtin_cpu_supports("avx2") ? sum_avx2 : sum_plain;
}

int main(void) {
    for (int i = 0; i < 4096; ++i) v[i] = i;
    int s = impl(v, 4096);
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
