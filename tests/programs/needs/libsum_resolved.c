/* SPDX-License-Identifier: MIT */
/* A shared library that exports its dispatcher and both variants, dispatching as ISA-L's
   multibinary functions do: the dispatcher jumps through a pointer that starts out at a
   resolver, which checks the processor, stores the variant it picks there and goes on to it.
   The variants' addresses are taken through their PLT entries, as an exported function's are
   from assembly. */

__attribute__((target("avx2"), noinline)) int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

__attribute__((noinline)) int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

typedef int (*sum_fn)(const int *, int);

static int sum_resolve(const int *p, int n);

static sum_fn sum_ptr = sum_resolve;

static int sum_resolve(const int *p, int n) {
    sum_fn picked;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        __asm__("lea sum_avx2@PLT(%%rip), %0" : "=r"(picked));
    } else {
        __asm__("lea sum_plain@PLT(%%rip), %0" : "=r"(picked));
    }
    __atomic_store_n(&sum_ptr, picked, __ATOMIC_RELAXED);
    return picked(p, n);
}

int sum(const int *p, int n) { return __atomic_load_n(&sum_ptr, __ATOMIC_RELAXED)(p, n); }
