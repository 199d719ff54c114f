/* SPDX-License-Identifier: MIT */
/* A vector math library as SLEEF builds one: it exports the function that asks CPUID, and
   calls it itself through its PLT entry, with a buffer on the stack to fill; and it exports
   functions that take 256-bit vectors, which only a caller with AVX can call, and which it
   never calls itself. */
#include <cpuid.h>
#include <immintrin.h>

void vec_cpuid(unsigned out[4], unsigned leaf) {
    __cpuid_count(leaf, 0, out[0], out[1], out[2], out[3]);
}

__attribute__((target("avx"))) __m256 vec_add8(__m256 a, __m256 b) {
    return _mm256_add_ps(a, b);
}

__attribute__((target("avx"))) __m256 vec_mul8(__m256 a, __m256 b) {
    return _mm256_mul_ps(a, b);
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

int sum(const int *p, int n) {
    unsigned max[4];
    vec_cpuid(max, 0);
    if (max[0] < 7) return sum_plain(p, n);
    unsigned features[4];
    vec_cpuid(features, 7);
    return (features[1] & bit_AVX2) ? sum_avx2(p, n) : sum_plain(p, n);
}
