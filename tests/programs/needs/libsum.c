/* SPDX-License-Identifier: MIT */
/* A shared library that exports its dispatcher and both variants; the AVX2 one is reached
   from within only behind the dispatcher's check. */

__attribute__((target("avx2"), noinline)) int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

__attribute__((noinline)) int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

int sum(const int *p, int n) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? sum_avx2(p, n) : sum_plain(p, n);
}
