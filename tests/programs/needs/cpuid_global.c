/* SPDX-License-Identifier: MIT */
/* A hand-written CPUID check that sets a global, read later where the work is done. */
#include <cpuid.h>
#include <stdio.h>

/* main calls detect before it reads the flag. The array stays zero, so the AVX2 sum prints 0 and
   the plain one 8386560. */
int v[4096];
static int have_avx2;

static void detect(void) {
    unsigned a, b, c, d;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1U << 5))) {
        unsigned e, f, g, h;
        __get_cpuid(1, &e, &f, &g, &h);
        /* XGETBV faults unless the system has set OSXSAVE, so this bit is tested first. */
        if (g & (1U << 27)) {
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            /* Both the SSE and AVX state bits must be enabled: 7 passes, 3 does not. */
            have_avx2 = (lo & 6) == 6;
        }
    }
}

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

int main(void) {
    detect();
    int s;
    if (have_avx2) {
        s = sum_avx2(v, 4096);
    } else {
        s = sum_plain(v, 4096);
    }
    printf("%d\n", s);
    return 0;
}
