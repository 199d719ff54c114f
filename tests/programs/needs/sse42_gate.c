/* SPDX-License-Identifier: MIT */
/* AVX-512 code behind a check for SSE4.2: the check is no gate for AVX-512, so this dies
   wherever SSE4.2 is present without AVX-512. */
#include <immintrin.h>
#include <stdio.h>

int v[4096];

__attribute__((target("avx512f"), noinline)) static int sum_avx512(const int *p, int n) {
    __m512i s = _mm512_setzero_si512();
    for (int i = 0; i + 16 <= n; i += 16) s = _mm512_add_epi32(s, _mm512_loadu_si512(p + i));
    return _mm512_reduce_add_epi32(s);
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

int main(void) {
    for (int i = 0; i < 4096; ++i) v[i] = i;
    __builtin_cpu_init();
    int s = __builtin_cpu_supports("sse4.2") ? sum_avx512(v, 4096) : sum_plain(v, 4096);
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
