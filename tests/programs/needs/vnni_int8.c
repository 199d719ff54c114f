/* SPDX-License-Identifier: MIT */
/* VPDPBSSD (AVX-VNNI-INT8), run with no check. Written as bytes, since not every assembler
   knows it: VEX.128.F2.0F38.W0 50 /r, Intel's Software Developer's Manual, volume 2C,
   "VPDPBSSD/VPDPBSSDS/VPDPBSUD/VPDPBSUDS/VPDPBUUD/VPDPBUUDS". */
#include <stdio.h>
#include <string.h>

int main(void) {
    signed char a[16], b[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = (signed char)(i - 8);
        b[i] = (signed char)(3 - i);
    }
    int acc[4] = {100, 200, 300, 400}, expected[4];
    for (int i = 0; i < 4; ++i) {
        expected[i] = acc[i];
        for (int j = 0; j < 4; ++j) expected[i] += a[4 * i + j] * b[4 * i + j];
    }
    /* vpdpbssd xmm0, xmm1, xmm2: C4 (three-byte VEX), E2 (R X B not inverted, map 0F38),
       73 (W0, vvvv = ~xmm1, L0, pp = F2), 50, C2 (mod 11, reg xmm0, rm xmm2). */
    __asm__ volatile("movdqu %0, %%xmm0\n\t"
                     "movdqu %1, %%xmm1\n\t"
                     "movdqu %2, %%xmm2\n\t"
                     ".byte 0xc4, 0xe2, 0x73, 0x50, 0xc2\n\t"
                     "movdqu %%xmm0, %0"
                     : "+m"(acc)
                     : "m"(a), "m"(b)
                     : "xmm0", "xmm1", "xmm2");
    printf("%d %d %d %d\n", acc[0], acc[1], acc[2], acc[3]);
    if (memcmp(acc, expected, sizeof acc) != 0) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
