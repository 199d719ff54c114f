/* SPDX-License-Identifier: MIT */
/* A constant structure of operations per instruction set, the one for AVX2 picked where a
 * check passes: its functions are reached only through the structure. PICK is the check; with
 * NESTED, what is picked is a backend that points at the structure. */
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

#ifdef NESTED
struct backend {
    const char *name;
    const struct ops *ops;
};
static const struct backend avx2_backend = {"avx2", &avx2_ops};
static const struct backend plain_backend = {"plain", &plain_ops};

__attribute__((noinline)) static const struct backend *pick(int argc) {
    (void)argc;
    __builtin_cpu_init();
    if (PICK) return &avx2_backend;
    return &plain_backend;
}
#else
__attribute__((noinline)) static const struct ops *pick(int argc) {
    (void)argc;
    __builtin_cpu_init();
    if (PICK) return &avx2_ops;
    return &plain_ops;
}
#endif

int main(int argc, char **argv) {
    (void)argv;
#ifdef NESTED
    const struct ops *ops = pick(argc)->ops;
#else
    const struct ops *ops = pick(argc);
#endif
    printf("%s %d\n", ops->name, ops->sum(v, 4096));
    return 0;
}
