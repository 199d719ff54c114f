/* SPDX-License-Identifier: MIT */
/* A global object that what initialises it fills by asking the processor, as a C++ CPUInfo
   object's constructor does: the initializer hands the object's address to a function that
   hands it on to the one that asks, which sets a flag field far into the object. */
#include <cpuid.h>
#include <stdio.h>

struct cpu_info {
    int vendor;
    char brand[64];
    int family, model, stepping;
    unsigned char sse42, avx2;
};

static struct cpu_info info;

int v[4096];

/* As if each were in a file of its own. */
__attribute__((noipa)) static void detect(struct cpu_info *self) {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX2)) return;
    __get_cpuid(1, &a, &b, &c, &d);
    if (!(c & bit_OSXSAVE)) return;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) == 6) self->avx2 = 1;
}

__attribute__((noipa)) static void cpu_info_init(struct cpu_info *self) {
    self->vendor = 0;
    self->brand[0] = 0;
    detect(self);
}

__attribute__((constructor)) static void start(void) { cpu_info_init(&info); }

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
    const int s = info.avx2 ? sum_avx2(v, 4096) : sum_plain(v, 4096);
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
