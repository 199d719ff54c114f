/* SPDX-License-Identifier: MIT */
/* A shared library that keeps what it learned of the processor in a thread-local variable, as
   libjpeg-turbo does, reached through __tls_get_addr; its exported sum is libsum.c's. */
#include <cpuid.h>

static __thread unsigned simd_support = ~0U;

/* As if in a file of its own: the caller keeps nothing in registers across the call. */
__attribute__((noipa)) static unsigned detect(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1U << 5))) return 0;
    __get_cpuid(1, &a, &b, &c, &d);
    if (!(c & (1U << 27))) return 0;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6 ? 1U : 0U;
}

__attribute__((noinline)) static void init(void) {
    if (simd_support == ~0U) simd_support = detect();
}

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

int sum(const int *p, int n) {
    init();
    return (simd_support & 1U) ? sum_avx2(p, n) : sum_plain(p, n);
}
