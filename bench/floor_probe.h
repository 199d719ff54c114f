// SPDX-License-Identifier: MIT
/* What both floor programs do before writing: the same CPUID queries and local-time conversion
 * as qvl-sysinfo, and nothing else. */
#include <cpuid.h>
#include <string.h>
#include <time.h>

// Runs CPUID over the basic and extended leaf ranges into one static table, then takes vendor,
// brand, leaf 1's ECX and the local year from the results.
static unsigned regs[2][0x10000][4];

struct floor_facts {
    char vendor[13];
    char brand[49];
    int year;
    unsigned leaf1_ecx;
};

static unsigned query_range(unsigned base, unsigned last, unsigned (*out)[4]) {
    // A maximum below the base still costs one query, so row 0 of the range is filled either way.
    unsigned count = last >= base ? last - base + 1 : 1;
    if (count > 0x10000) count = 0x10000;
    for (unsigned i = 0; i < count; ++i) {
        __cpuid_count(base + i, 0, out[i][0], out[i][1], out[i][2], out[i][3]);
    }
    return count;
}

static void probe(struct floor_facts* facts) {
    unsigned a, b, c, d;
    memset(facts, 0, sizeof *facts);
    __cpuid_count(0, 0, a, b, c, d);
    query_range(0, a, regs[0]);
    memcpy(facts->vendor, &b, 4);
    memcpy(facts->vendor + 4, &d, 4);
    memcpy(facts->vendor + 8, &c, 4);
    __cpuid_count(0x80000000, 0, a, b, c, d);
    // A count above 4 means 0x80000002 to 0x80000004 were stored; their rows lie back to back, 48
    // bytes, and the zeroed 49th byte ends the string.
    if (query_range(0x80000000, a, regs[1]) > 4) memcpy(facts->brand, regs[1][2], 48);
    facts->leaf1_ecx = regs[0][1][2];

    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    facts->year = local.tm_year + 1900;
}
