/* SPDX-License-Identifier: MIT */
/* CMPZXADD (CMPccXADD), run with no check. Written as bytes, since not every assembler knows
   it: VEX.128.66.0F38.W0 E4 !(11):rrr:bbb, Intel's Software Developer's Manual, volume 2A,
   "CMPccXADD". */
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    int value = argc;      /* in memory: 1 when run with no arguments */
    int compare = argc;    /* equal to it, so the addition is done */
    int addend = 41;
    /* cmpzxadd [rdi], eax, ecx: C4 (three-byte VEX), E2 (R X B not inverted, map 0F38),
       71 (W0, vvvv = ~ecx, L0, pp = 66), E4 (condition Z), 07 (mod 00, reg eax, rm [rdi]). */
    __asm__ volatile(".byte 0xc4, 0xe2, 0x71, 0xe4, 0x07"
                     : "+a"(compare), "+m"(value)
                     : "D"(&value), "c"(addend)
                     : "cc", "memory");
    printf("%d %d\n", value, compare);
    /* It leaves the old value in eax and adds the addend in memory. */
    if (compare != argc || value != argc + 41) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
