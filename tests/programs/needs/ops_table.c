/* SPDX-License-Identifier: MIT */
/* A constant structure of operations per instruction set, the one for AVX2 picked where a
 * check passes: its functions are reached only through the structure. PICK is the check. */
#include <stdio.h>

#ifndef PICK
#define PICK __builtin_cpu_supports("avx2")
#endif

int v[4096];

__attribute__((target("avx2"), noinline)) static int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i] * p[i];
    return s;
}

struct ops {
    int (*sum)(const int *, int);
    const char *name;
};

static const struct ops avx2_ops = {sum_avx2, "avx2"};
static const struct ops plain_ops = {sum_plain, "plain"};

__attribute__((noinline)) static const struct ops *pick(int argc) {
    (void)argc;
    __builtin_cpu_init();
    if (PICK) return &avx2_ops;
    return &plain_ops;
}

int main(int argc, char **argv) {
    (void)argv;
    const struct ops *ops = pick(argc);
    printf("%s %d\n", ops->name, ops->sum(v, 4096));
    return 0;
}
