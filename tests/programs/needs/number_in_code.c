/* SPDX-License-Identifier: MIT */
/* A number that equals an address inside an instruction, as cc1plus loads 0x800023, which falls
   inside a jump, and keeps it in its data too. The bytes from there decode as AVX2 code, which
   nothing runs: the number is no code address. */
#include <stdint.h>
#include <stdio.h>

/* `movabs $imm, %rax` whose immediate holds `vpaddd %ymm0, %ymm0, %ymm0; ret`, in a function
   that the unwind tables bound. */
__asm__(
    ".text\n"
    ".globl holder\n"
    ".type holder, @function\n"
    "holder:\n"
    ".cfi_startproc\n"
    "    .byte 0x48, 0xb8\n"
    ".Linside:\n"
    "    .byte 0xc5, 0xfd, 0xfe, 0xc0, 0xc3, 0x00, 0x00, 0x00\n"
    "    ret\n"
    ".cfi_endproc\n"
    ".size holder, .-holder\n"
    ".section .rodata\n"
    ".globl numbers\n"
    ".balign 8\n"
    "numbers:\n"
    "    .quad .Linside, 42\n"
    ".text\n");

uint64_t holder(void);
extern const uintptr_t numbers[];

/* The number as an immediate, which the program only prints. */
__attribute__((noipa)) static uint64_t number(void) {
    uint64_t n;
    __asm__ volatile("mov $.Linside, %0" : "=r"(n));
    return n;
}

int main(void) {
    const uint64_t n = number();
    printf("%llx %llx %lx\n", (unsigned long long)holder(), (unsigned long long)n,
           (unsigned long)numbers[1]);
    return 0;
}
