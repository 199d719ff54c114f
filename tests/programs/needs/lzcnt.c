/* SPDX-License-Identifier: MIT */
/* Built with -mlzcnt: __builtin_clz becomes LZCNT, which a processor without it runs as BSR,
   giving the index of the top bit instead of the count of zeros above it. */
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    static const unsigned values[] = {1, 2, 0x80, 0x1234, 0x80000000u};
    static const int zeros[] = {31, 30, 24, 19, 0};
    int wrong = 0;
    for (int i = 0; i < 5; ++i) {
        /* argc keeps the compiler from counting at build time. */
        int n = __builtin_clz(values[i] << (argc - 1));
        printf("clz(%#x) = %d\n", values[i], n);
        wrong |= n != zeros[i];
    }
    if (wrong) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
