/* SPDX-License-Identifier: MIT */
/* Plain code, linked with the x86-64-v2 ISA marker, which the loader enforces. */
#include <stdio.h>

int main(void) {
    puts("marked");
    return 0;
}
