/* SPDX-License-Identifier: MIT */
/* Calls only the dispatcher of the shared library built from libsum.c. */
#include <stdio.h>

int sum(const int *p, int n);

int v[4096];

int main(void) {
    for (int i = 0; i < 4096; ++i) v[i] = i;
    int s = sum(v, 4096);
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
