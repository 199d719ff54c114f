/* SPDX-License-Identifier: MIT */
/* A flag handed on the stack, past the six argument registers, as zstd hands HUF's `flags`
   with `push %r9`: the callee saves registers and makes room first, so the flag is found at
   an offset from RSP that pushes and adjustments moved, and it is tested after the callee
   has spilled it. The flag is the processor's AVX2 bit, read by CPUID.
   With -DFAKE, the flag is whether there are arguments: nothing checks the processor. */
#include <cpuid.h>
#include <unistd.h>

#include "kernels.h"

static volatile int sink;

__attribute__((noipa)) static int pick(const int* p, int n, int a, int b, int c, int d,
                                       const int* q, int use_avx2) {
    int s = use_avx2 ? sum_avx2(p, n) : sum_plain(p, n);
    /* A call that values outlive makes the function save registers and make room. */
    sink += a + b + c + d + (getpid() == 0) + q[0];
    if (use_avx2) s = sum_avx2(p, n);
    return s;
}

__attribute__((noipa)) static int run(int use_avx2) {
    return pick(v, 4096, 3, 5, 7, 9, v, use_avx2);
}

static int has_avx2(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return 0;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6 || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    return (b >> 5) & 1;
}

int main(int argc, char** argv) {
    (void)argv;
    fill();
#ifdef FAKE
    const int flag = argc > 0;
#else
    (void)argc;
    const int flag = has_avx2();
#endif
    return report_sum(run(flag));
}
