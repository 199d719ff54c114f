/* SPDX-License-Identifier: MIT */
/* A context that keeps av_get_cpu_flags()'s answer, or the flags its caller hands in instead,
   as libpostproc's pp_get_context() keeps cpuCaps: the processor's answer with
   PP_CPU_CAPS_AUTO (0x80000), the caller's own bits translated otherwise. The kernel is
   picked by that field, in another function, through the context's pointer.
   With -DNARROW, the kernel is picked by one bit, which GCC tests in the one byte of the
   field that holds it.
   With -DFAKE, the context never asks: the field holds only what the caller hands in, and
   nothing checks the processor. */
#include <stdlib.h>

#include "kernels.h"

int av_get_cpu_flags(void);

struct context {
    char name[0x3a0];
    int caps;
    int width;
};

/* AV_CPU_FLAG_AVX2 is 0x8000, AV_CPU_FLAG_SSE4 0x100 and AV_CPU_FLAG_MMX 0x1; the caller's own
   bits for them here are PP_CPU_CAPS_MMX2's, PP_CPU_CAPS_3DNOW's and PP_CPU_CAPS_MMX's. */
__attribute__((noipa)) static struct context* get_context(int width, unsigned flags) {
    struct context* c = calloc(1, sizeof *c);
    if (c == NULL) return NULL;
    c->width = width;
#ifndef FAKE
    if (flags & 0x80000) {
        c->caps = av_get_cpu_flags();
        return c;
    }
#endif
    /* PP_CPU_CAPS_MMX2, PP_CPU_CAPS_3DNOW and PP_CPU_CAPS_MMX, each a store of its own. */
    c->caps = 0;
    if (flags & 0x20000000) c->caps |= 0x8000;
    if (flags & 0x40000000) c->caps |= 0x100;
    if (flags & 0x80000000) c->caps |= 0x1;
    return c;
}

__attribute__((noipa)) static int run(const struct context* c, const int* p) {
#ifdef NARROW
    return (c->caps & 0x8000) ? sum_avx2(p, c->width) : sum_plain(p, c->width);
#else
    const int caps = c->caps;
    if (caps & 0x8000) return sum_avx2(p, c->width);
    if (caps & 0x100) return sum_sse41(p, c->width);
    return sum_plain(p, c->width);
#endif
}

int main(int argc, char** argv) {
    (void)argv;
    /* The flags come from outside, so that the compiler cannot fold them. */
#ifdef FAKE
    struct context* c = get_context(4096, argc < 5 ? 0x20000000 : 0);
#else
    struct context* c = get_context(4096, argc < 5 ? 0x80000 : 0x20000000);
#endif
    if (c == NULL) return 2;
    fill();
    const int s = run(c, v);
    free(c);
    return report_sum(s);
}
