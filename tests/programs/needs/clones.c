/* SPDX-License-Identifier: MIT */
/* GCC's target_clones: one function, a resolver, and a clone per target. */
#include <stdio.h>

int v[4096];

__attribute__((target_clones("avx2", "default"), noinline)) int sum(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

int main(void) {
    printf("%d\n", sum(v, 4096));
    return 0;
}
