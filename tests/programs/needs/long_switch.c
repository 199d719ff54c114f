/* SPDX-License-Identifier: MIT */
/* A switch of many cases, compiled to a jump table, each case calling a kernel that needs an
   extension of its own, with no check: every one of them is needed, whichever case runs.
   The cases lie side by side after the table's jump, as compilers lay them out. */
#include <stdio.h>

unsigned v[64];

__attribute__((target("avx2"), noinline)) unsigned k_avx2(unsigned n) {
    unsigned s = 0;
    for (unsigned i = 0; i < 64; ++i) s += v[i] * n;
    return s;
}
__attribute__((target("bmi2"), noinline)) unsigned k_bmi2(unsigned n) {
    return __builtin_ia32_bzhi_si(v[3], n) + __builtin_ia32_pdep_si(v[5], n);
}
__attribute__((target("popcnt"), noinline)) unsigned k_popcnt(unsigned n) {
    return (unsigned)__builtin_popcount(v[7] ^ n);
}
__attribute__((target("lzcnt"), noinline)) unsigned k_lzcnt(unsigned n) {
    return __builtin_ia32_lzcnt_u32(v[9] | n);
}
__attribute__((target("movbe"), noinline)) unsigned k_movbe(unsigned n) {
    return __builtin_bswap32(v[n & 63]);
}
__attribute__((target("sse4.2"), noinline)) unsigned k_crc32(unsigned n) {
    return __builtin_ia32_crc32si(v[11], n);
}
__attribute__((target("fma"), noinline)) float k_fma(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}
__attribute__((target("f16c"), noinline)) float k_f16c(unsigned n) {
    return __builtin_ia32_vcvtph2ps((__attribute__((vector_size(16))) short){(short)n})[0];
}

int main(int argc, char **argv) {
    (void)argv;
    for (unsigned i = 0; i < 64; ++i) v[i] = i * 2654435761u;
    unsigned s;
    switch (argc) {
        case 1: s = k_avx2(3); break;
        case 2: s = k_bmi2(7); break;
        case 3: s = k_popcnt(11); break;
        case 4: s = k_lzcnt(13); break;
        case 5: s = k_movbe(17); break;
        case 6: s = k_crc32(19); break;
        case 7: s = (unsigned)k_fma(1.5f, 2.0f, (float)argc); break;
        case 8: s = (unsigned)k_f16c(0x3c00u); break;
        default: s = 0; break;
    }
    printf("%u\n", s);
    return 0;
}
