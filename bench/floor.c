/* The least a program can do and still produce this report: the same CPUID queries, the same
 * local-time conversion, 56 lines with 53 flushes, and nothing else. Built static, as
 * qvl-sysinfo is; the benchmark compares against it. */
#include <cpuid.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static unsigned regs[2][0x10000][4];

static unsigned query_range(unsigned base, unsigned last, unsigned (*out)[4]) {
    unsigned count = last >= base ? last - base + 1 : 1;
    if (count > 0x10000) count = 0x10000;
    for (unsigned i = 0; i < count; ++i) {
        __cpuid_count(base + i, 0, out[i][0], out[i][1], out[i][2], out[i][3]);
    }
    return count;
}

int main(void) {
    unsigned a, b, c, d;
    __cpuid_count(0, 0, a, b, c, d);
    query_range(0, a, regs[0]);
    char vendor[13] = {0};
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    __cpuid_count(0x80000000, 0, a, b, c, d);
    unsigned n = query_range(0x80000000, a, regs[1]);
    char brand[49] = {0};
    if (n > 4) memcpy(brand, regs[1][2], 48);

    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    printf("qvl-sysinfo: system information utility\nCopyright (C) %d The qvl-sysinfo Authors\n\n",
           local.tm_year + 1900);
    printf("%s\n", vendor);
    fflush(stdout);
    printf("%s\n", brand);
    fflush(stdout);
    for (int i = 0; i < 51; ++i) {
        fputs((regs[0][1][2] >> (i % 32)) & 1 ? "         AVX OK\n" : "         AVX -\n", stdout);
        fflush(stdout);
    }
    return 0;
}
