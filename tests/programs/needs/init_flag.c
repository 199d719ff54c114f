/* SPDX-License-Identifier: MIT */
/* A flag that the caller of the processor's check sets for itself, to set up only once, and
   a kernel run behind that flag rather than behind the check: having set up proves nothing
   of AVX2, so the program needs it, and dies by SIGILL on a processor without. The check's
   own answer is kept in a variable that nothing here tests. */
#include <cpuid.h>

#include "kernels.h"

static int ready;
static volatile int use_avx2;

__attribute__((noipa)) static void detect(void) {
    unsigned a, b, c, d;
    use_avx2 = __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 5) & 1);
}

__attribute__((noipa)) static void set_up(void) {
    if (!ready) {
        ready = 1;
        detect();
    }
}

int main(void) {
    fill();
    set_up();
    return report_sum(ready ? sum_avx2(v, 4096) : sum_plain(v, 4096));
}
