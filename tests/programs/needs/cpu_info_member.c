/* SPDX-License-Identifier: MIT */
/* An encoder that keeps what the processor has in a structure deep inside its own, filled by a
   function that asks CPUID and knows only that structure's address, as libFLAC's encoder hands
   `&private_->cpuinfo` to FLAC__cpu_info(). The encoder picks its kernel by that structure's
   fields, at offsets the filling function never names.
   With -DFAKE, the structure is filled by a function that does not ask, from the arguments:
   nothing checks the processor. */
#include <cpuid.h>
#include <stdlib.h>

#include "kernels.h"

struct cpu_info {
    int use_asm;
    int sse41;
    int avx2;
    int fma;
};

struct encoder {
    char state[0x2bc0];
    struct cpu_info cpu;
    int (*sum)(const int*, int);
};

#ifdef FAKE
__attribute__((noipa)) static void cpu_info(struct cpu_info* info, int argc) {
    info->use_asm = 1;
    info->sse41 = argc > 1;
    info->avx2 = argc < 5;
    info->fma = argc > 2;
}
#else
__attribute__((noipa)) static void cpu_info(struct cpu_info* info, int argc) {
    unsigned a, b, c, d;
    info->use_asm = argc > 0;
    info->sse41 = info->avx2 = info->fma = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return;
    info->sse41 = (c & bit_SSE4_1) != 0;
    info->fma = (c & bit_FMA) != 0;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6 || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return;
    info->avx2 = (b & bit_AVX2) != 0;
}
#endif

__attribute__((noipa)) static void encoder_init(struct encoder* e, int argc) {
    cpu_info(&e->cpu, argc);
    e->sum = sum_plain;
    if (e->cpu.use_asm && e->cpu.avx2) e->sum = sum_avx2;
}

int main(int argc, char** argv) {
    (void)argv;
    struct encoder* e = calloc(1, sizeof *e);
    if (e == NULL) return 2;
    encoder_init(e, argc);
    fill();
    const int s = e->sum(v, 4096);
    free(e);
    return report_sum(s);
}
