/* SPDX-License-Identifier: MIT */
/* A table of function pointers filled after a check, then called through. */
#include <stdio.h>

int v[4096];

__attribute__((target("avx2"), noinline)) static int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] ^ i;
    return s;
}

static struct {
    int (*sum)(const int *, int);
} table;

__attribute__((noinline)) static void init_table(void) {
    table.sum = sum_plain;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) table.sum = sum_avx2;
}

int main(void) {
    init_table();
    printf("%d\n", table.sum(v, 4096));
    return 0;
}
