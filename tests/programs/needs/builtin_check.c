/* SPDX-License-Identifier: MIT */
/* The same AVX2 code behind __builtin_cpu_supports. */
#include <stdio.h>

int v[4096];

__attribute__((target("avx2"), noinline)) int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

__attribute__((noinline)) int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] ^ i;
    return s;
}

int main(void) {
    __builtin_cpu_init();
    int s = __builtin_cpu_supports("avx2") ? sum_avx2(v, 4096) : sum_plain(v, 4096);
    printf("%d\n", s);
    return 0;
}
