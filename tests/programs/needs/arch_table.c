/* SPDX-License-Identifier: MIT */
/* Kernels in a table indexed by the architecture number that a function asking CPUID returns,
   kept in a field of a state that its init function is handed, as Opus keeps
   opus_select_arch()'s answer in `arch` and calls CELT_PITCH_XCORR_IMPL[arch & OPUS_ARCHMASK].
   With -DFAKE, the number comes from the arguments: nothing checks the processor. */
#include <cpuid.h>
#include <stdlib.h>

#include "kernels.h"

struct state {
    char frames[0x13f0];
    int arch;
    int width;
};

typedef int (*sum_fn)(const int*, int);
static sum_fn const sum_impl[4] = {sum_plain, sum_plain, sum_avx2, sum_avx2};

#ifndef FAKE
__attribute__((noipa)) static int select_arch(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return 0;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6 || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 1;
    return (b & bit_AVX2) ? 2 : 1;
}
#endif

__attribute__((noipa)) static void init_state(struct state* s, int arch, int width) {
    s->arch = arch;
    s->width = width;
}

__attribute__((noipa)) static int run(const struct state* s, const int* p) {
    return sum_impl[s->arch & 3](p, s->width);
}

int main(int argc, char** argv) {
    (void)argv;
    struct state* s = calloc(1, sizeof *s);
    if (s == NULL) return 2;
#ifdef FAKE
    init_state(s, argc < 5 ? 2 : 0, 4096);
#else
    (void)argc;
    init_state(s, select_arch(), 4096);
#endif
    fill();
    const int sum = run(s, v);
    free(s);
    return report_sum(sum);
}
