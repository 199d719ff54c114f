/* SPDX-License-Identifier: MIT */
/* A context on the heap that keeps what CPUID said in a field deep inside it, as zstd's
   decompression context keeps its BMI2 flag: the function that branches on the field is far
   from the one that asked, and knows the context only by a pointer.
   With -DFAKE, the branch reads a field of another structure at the same offset, which the
   program sets from its arguments: no check of the processor, though a field at that offset
   elsewhere holds one. */
#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>

struct context {
    char name[0x2340];
    int use_avx2;
    int frames;
};

struct options {
    char path[0x2340];
    int wide;
    int level;
};

int v[4096];

/* As if each were in a file of its own. */
__attribute__((noipa)) static void context_init(struct context *c) {
    unsigned a, b, d, e;
    c->use_avx2 = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &d, &e) || !(b & bit_AVX2)) return;
    __get_cpuid(1, &a, &b, &d, &e);
    if (!(d & bit_OSXSAVE)) return;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) == 6) c->use_avx2 = 1;
}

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

#ifdef FAKE
__attribute__((noipa)) static void options_init(struct options *o, int argc) {
    o->wide = argc < 5;
}

__attribute__((noipa)) static int run(const struct options *o, const int *p, int n) {
    return o->wide ? sum_avx2(p, n) : sum_plain(p, n);
}
#else
__attribute__((noipa)) static int run(const struct context *c, const int *p, int n) {
    return c->use_avx2 ? sum_avx2(p, n) : sum_plain(p, n);
}
#endif

int main(int argc, char **argv) {
    (void)argv;
    struct context *c = malloc(sizeof *c);
    if (c == NULL) return 2;
    context_init(c);
    for (int i = 0; i < 4096; ++i) v[i] = i;
#ifdef FAKE
    struct options *o = malloc(sizeof *o);
    if (o == NULL) return 2;
    options_init(o, argc);
    const int s = run(o, v, 4096);
    free(o);
#else
    (void)argc;
    const int s = run(c, v, 4096);
#endif
    free(c);
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
