/* SPDX-License-Identifier: MIT */
/* A switch the compiler turns into a jump table; the case taken with no arguments calls AVX2
   code with no check, so it needs AVX2 wherever it runs. */
#include <stdio.h>

int v[4096];

__attribute__((target("avx2"), noinline)) int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * 3;
    return s;
}

__attribute__((noinline)) int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

int main(int argc, char **argv) {
    (void)argv;
    for (int i = 0; i < 4096; ++i) v[i] = i;
    int s;
    switch (argc) {
        case 1: s = sum_avx2(v, 4096) / 3; break;
        case 2: s = sum_plain(v, 4096); break;
        case 3: s = sum_plain(v, 4096) + 1; break;
        case 4: s = sum_plain(v, 4096) - 7; break;
        case 5: s = sum_plain(v, 2048) * 2; break;
        case 6: s = sum_plain(v, 1024) * 5; break;
        default: s = 0; break;
    }
    printf("%d\n", s);
    /* Cases 1 and 2 both sum 0..4095. */
    if (argc <= 2 && s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
