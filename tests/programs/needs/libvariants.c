/* SPDX-License-Identifier: MIT */
/* A shared library that exports an AVX2 variant for its callers to pick behind their own
   check, as ISA-L, SLEEF and svt-av1 export theirs, and never calls it itself. Its name ends
   in the extension it is for; built with -DVARIANT=sum_wide, the same code is exported under
   a name that declares nothing, and any caller may call it anywhere. */
#ifndef VARIANT
#define VARIANT sum_avx2
#endif

__attribute__((target("avx2"))) int VARIANT(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

int sum(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}
