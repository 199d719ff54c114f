/* SPDX-License-Identifier: MIT */
/* A flag set to 1 behind a check of the processor and tested elsewhere, before AVX-512 code:
   the test proves what the check proved. Here the check is of SSE4.2, which says nothing of
   AVX-512, so the program needs AVX-512 and dies by SIGILL on Nehalem and Haswell, which have
   SSE4.2 and no AVX-512. With -DCOVERED the check is of AVX-512F itself, and the program runs
   everywhere. */
#include "kernels.h"

#ifdef COVERED
#define CHECKED "avx512f"
#else
#define CHECKED "sse4.2"
#endif

__attribute__((target("avx512f"))) KERNEL static int sum_avx512(const int* p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * (i >= 0);
    return s;
}

static int use_wide;

__attribute__((noipa)) static void choose(void) {
    __builtin_cpu_init();
    if (__builtin_cpu_supports(CHECKED)) use_wide = 1;
}

int main(void) {
    fill();
    choose();
    return report_sum(use_wide ? sum_avx512(v, 4096) : sum_plain(v, 4096));
}
