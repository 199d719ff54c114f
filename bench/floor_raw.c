// SPDX-License-Identifier: MIT
/* The least a program can do and still produce this report at all: 56 lines in 53 write(2)
 * calls, no stdio. Built static, as qvl-sysinfo is; the benchmark compares against it. */
#include <unistd.h>

#include "floor_probe.h"

static void put(const char* text, size_t length) {
    (void)!write(1, text, length);
}

int main(void) {
    struct floor_facts facts;
    probe(&facts);
    static const char head[] =
        "qvl-sysinfo: system information utility\nCopyright (C) 0000 The qvl-sysinfo Authors\n\n";
    char first[sizeof head + sizeof facts.vendor];
    memcpy(first, head, sizeof head - 1);
    for (int i = 0, year = facts.year; i < 4; ++i, year /= 10) first[57 - i] = (char)('0' + year % 10);
    size_t length = sizeof head - 1, vendor = strlen(facts.vendor);
    memcpy(first + length, facts.vendor, vendor);
    first[length + vendor] = '\n';
    put(first, length + vendor + 1);
    size_t brand = strlen(facts.brand);
    facts.brand[brand] = '\n';
    put(facts.brand, brand + 1);
    for (int i = 0; i < 51; ++i) {
        if ((facts.leaf1_ecx >> (i % 32)) & 1) {
            put("         AVX OK\n", 16);
        } else {
            put("         AVX -\n", 15);
        }
    }
    return 0;
}
