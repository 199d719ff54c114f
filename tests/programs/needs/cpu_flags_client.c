/* SPDX-License-Identifier: MIT */
/* Picks its AVX2 kernel by the flags another library's av_get_cpu_flags() returns, through the
   PLT, as FFmpeg's codec libraries do: runs everywhere, its AVX2 code gated. With -DOPENCV, by
   cv::checkHardwareSupport(CV_CPU_AVX2), as OpenCV's modules dispatch. */
#include <stdio.h>

int av_get_cpu_flags(void);
_Bool check_hardware_support(int feature) __asm__("_ZN2cv20checkHardwareSupportEi");

int v[4096];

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

int main(void) {
    for (int i = 0; i < 4096; ++i) v[i] = i;
#ifdef OPENCV
    const int s = check_hardware_support(11) ? sum_avx2(v, 4096) : sum_plain(v, 4096);
#else
    const int s = (av_get_cpu_flags() & 0x8000) ? sum_avx2(v, 4096) : sum_plain(v, 4096);
#endif
    printf("%d\n", s);
    if (s != 4095 * 4096 / 2) {
        fputs("wrong result\n", stderr);
        return 1;
    }
    return 0;
}
