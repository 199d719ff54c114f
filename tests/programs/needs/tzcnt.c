/* SPDX-License-Identifier: MIT */
/* Built with -mbmi: __builtin_ctz becomes TZCNT, which a processor without BMI1 runs as BSF,
   with the same result for a value that is not zero. */
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    static const unsigned values[] = {1, 2, 0x80, 0x1200, 0x80000000u};
    static const int zeros[] = {0, 1, 7, 9, 31};
    int wrong = 0;
    for (int i = 0; i < 5; ++i) {
        /* argc keeps the compiler from counting at build time; the value stays non-zero. */
        int n = __builtin_ctz(values[i] | (unsigned)(argc - 1) << 31);
        printf("ctz(%#x) = %d\n", values[i], n);
        wrong |= n != zeros[i];
    }
    if (wrong) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
