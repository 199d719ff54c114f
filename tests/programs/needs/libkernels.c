/* SPDX-License-Identifier: MIT */
/* A library that registers its kernels from a table per instruction set, as FFTW does: each
   registration function is exported, the tables are exported data that its own code reaches
   through the GOT, and the AVX2 table is walked only where the library's own exported check,
   called through the PLT, says so. Its exported sum is libsum.c's. */

typedef int (*sum_fn)(const int *, int);
typedef void (*register_fn)(void);

static sum_fn chosen;

__attribute__((target("avx2"), noinline)) static int sum_avx2(const int *p, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

__attribute__((noinline)) static int sum_plain(const int *p, int n) {
    int s = 0;
    for (int i = n - 1; i >= 0; --i) s += p[i];
    return s;
}

void register_avx2(void) { chosen = sum_avx2; }
void register_plain(void) { chosen = sum_plain; }

const register_fn table_avx2[] = {register_avx2, 0};
const register_fn table_plain[] = {register_plain, 0};

int have_avx2(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

__attribute__((noinline)) static void run_table(const register_fn *table) {
    for (; *table != 0; ++table) (*table)();
}

int sum(const int *p, int n) {
    if (chosen == 0) {
        run_table(table_plain);
        if (have_avx2()) run_table(table_avx2);
    }
    return chosen(p, n);
}
