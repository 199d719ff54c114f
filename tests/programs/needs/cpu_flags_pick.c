/* SPDX-License-Identifier: MIT */
/* Picks a kernel by av_get_cpu_flags() as FFmpeg's init functions do, `fn = x; if (...) fn = y;`:
   the compiler loads one candidate before the test and keeps it on one side of the branch. */
#include <stdio.h>

int av_get_cpu_flags(void);

typedef int (*sum_fn)(const int *, int);

int v[4096];

__attribute__((target("avx2"), noinline)) static int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

__attribute__((target("sse4.1"), noinline)) static int sum_sse41(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * (i >= 0);
    return s;
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

/* AV_CPU_FLAG_SSE4 (0x100), AV_CPU_FLAG_AVX2 (0x8000) and AV_CPU_FLAG_AVXSLOW (0x8000000). */
__attribute__((noinline)) static sum_fn pick(int id) {
    const int flags = av_get_cpu_flags();
    sum_fn fn = 0;
    if (id == 8) {
        fn = sum_avx2;
        if ((flags & 0x8008000) != 0x8000) fn = (flags & 0x100) ? sum_sse41 : sum_plain;
    }
    return fn;
}

int main(int argc, char **argv) {
    (void)argv;
    for (int i = 0; i < 4096; ++i) v[i] = i;
    sum_fn fn = pick(argc + 7);
    const int s = fn ? fn(v, 4096) : 0;
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
