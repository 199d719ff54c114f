/* SPDX-License-Identifier: MIT */
/* A library that answers what the processor has, as FFmpeg's libavutil does with
   av_get_cpu_flags(): a bit per extension, here bit 15 for AVX2 (AV_CPU_FLAG_AVX2). Its callers,
   in other files, dispatch on the bits. And as OpenCV's core does with
   cv::checkHardwareSupport(int), here for its CV_CPU_AVX2 (11) alone. */
#include <cpuid.h>

int av_get_cpu_flags(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return 0;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6 || __get_cpuid_max(0, 0) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) ? 0x8000 : 0;
}

/* C++'s bool cv::checkHardwareSupport(int), by its mangled name. */
_Bool check_hardware_support(int feature) __asm__("_ZN2cv20checkHardwareSupportEi");
_Bool check_hardware_support(int feature) {
    return feature == 11 && av_get_cpu_flags() == 0x8000;
}
