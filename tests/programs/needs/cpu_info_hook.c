/* SPDX-License-Identifier: MIT */
/* Asks what the processor has through a hook variable that users may replace, as libwebp's
   VP8GetCPUInfo is: a function pointer in data, called to pick the AVX2 kernel. */
#include <stdio.h>

typedef int (*cpu_info_fn)(int feature);

enum { kAVX2 = 2 };

int v[4096];

__attribute__((noinline)) static int x86_cpu_info(int feature) {
    __builtin_cpu_init();
    return feature == kAVX2 && __builtin_cpu_supports("avx2");
}

cpu_info_fn get_cpu_info = x86_cpu_info;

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

int main(void) {
    for (int i = 0; i < 4096; ++i) v[i] = i;
    const int s = get_cpu_info != 0 && get_cpu_info(kAVX2) ? sum_avx2(v, 4096) : sum_plain(v, 4096);
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
