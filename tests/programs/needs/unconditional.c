/* SPDX-License-Identifier: MIT */
/* AVX2 code called with no check: it needs AVX2 wherever it runs. */
#include <stdio.h>

int v[4096];

__attribute__((target("avx2"), noinline)) int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

int main(void) {
    printf("%d\n", sum_avx2(v, 4096));
    return 0;
}
