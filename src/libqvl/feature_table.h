// SPDX-License-Identifier: MIT
// Every instruction-set feature that CPUID reports in the words Linux reads for /proc/cpuinfo,
// by the name Linux gives it, with its bit and the register state (XCR0) that it needs; and
// which of them a processor, with the state its system has enabled, can use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "processor_snapshot.h"

namespace qvl {

// Where a bit is read: a CPUID register, or XCR0 (the state the system enabled).
enum class CpuidRegister : std::uint8_t { Eax, Ebx, Ecx, Edx, Xcr0 };

// XCR0's state components, as masks of the bits a family of registers needs.
namespace xstate {
inline constexpr std::uint64_t kSse = 1U << 1U;            // XMM
inline constexpr std::uint64_t kAvx = kSse | 1U << 2U;     // YMM's upper halves
inline constexpr std::uint64_t kAvx512 = kAvx | 7U << 5U;  // opmask, ZMM, ZMM16-31
inline constexpr std::uint64_t kAmx = 3U << 17U;           // TILECFG, TILEDATA
inline constexpr std::uint64_t kApx = 1U << 19U;           // R16-R31
}  // namespace xstate

// Whose name a feature goes by.
enum class FeatureNaming : std::uint8_t {
    Linux,        // as Linux prints it in /proc/cpuinfo's flags
    LinuxHidden,  // Linux's identifier in lower case; Linux does not print it
    Own,          // not named by Linux; ours, in its style
};

struct IsaFeature {
    std::string_view name;
    std::uint32_t leaf;
    std::uint32_t subleaf;
    CpuidRegister reg;
    std::uint8_t bit;
    // The XCR0 bits that the feature's registers need, 0 for none beyond the always-enabled.
    std::uint64_t state;
    FeatureNaming naming;
};

inline constexpr std::size_t kIsaFeatureCount = 231;

namespace feature_rows {
using R = CpuidRegister;
using N = FeatureNaming;
using xstate::kAmx;
using xstate::kApx;
using xstate::kAvx;
using xstate::kAvx512;
using xstate::kSse;
inline constexpr std::uint32_t kExt1 = 0x80000001;
inline constexpr std::uint32_t kExt8 = 0x80000008;

// In the order of Linux's words: 1 EDX, 1 ECX, 7.0 EBX, ECX, EDX, 7.1 EAX, EDX, 0xD.1 EAX,
// 0x80000001 EDX, ECX, 0x80000008 EBX.
// clang-format off
inline constexpr std::array<IsaFeature, kIsaFeatureCount> kRows{{
    {"fpu", 1, 0, R::Edx, 0, 0, N::Linux},
    {"vme", 1, 0, R::Edx, 1, 0, N::Linux},
    {"de", 1, 0, R::Edx, 2, 0, N::Linux},
    {"pse", 1, 0, R::Edx, 3, 0, N::Linux},
    {"tsc", 1, 0, R::Edx, 4, 0, N::Linux},
    {"msr", 1, 0, R::Edx, 5, 0, N::Linux},
    {"pae", 1, 0, R::Edx, 6, 0, N::Linux},
    {"mce", 1, 0, R::Edx, 7, 0, N::Linux},
    {"cx8", 1, 0, R::Edx, 8, 0, N::Linux},
    {"apic", 1, 0, R::Edx, 9, 0, N::Linux},
    {"sep", 1, 0, R::Edx, 11, 0, N::Linux},
    {"mtrr", 1, 0, R::Edx, 12, 0, N::Linux},
    {"pge", 1, 0, R::Edx, 13, 0, N::Linux},
    {"mca", 1, 0, R::Edx, 14, 0, N::Linux},
    {"cmov", 1, 0, R::Edx, 15, 0, N::Linux},
    {"pat", 1, 0, R::Edx, 16, 0, N::Linux},
    {"pse36", 1, 0, R::Edx, 17, 0, N::Linux},
    {"pn", 1, 0, R::Edx, 18, 0, N::Linux},
    {"clflush", 1, 0, R::Edx, 19, 0, N::Linux},
    {"dts", 1, 0, R::Edx, 21, 0, N::Linux},
    {"acpi", 1, 0, R::Edx, 22, 0, N::Linux},
    {"mmx", 1, 0, R::Edx, 23, 0, N::Linux},
    {"fxsr", 1, 0, R::Edx, 24, 0, N::Linux},
    {"sse", 1, 0, R::Edx, 25, kSse, N::Linux},
    {"sse2", 1, 0, R::Edx, 26, kSse, N::Linux},
    {"ss", 1, 0, R::Edx, 27, 0, N::Linux},
    {"ht", 1, 0, R::Edx, 28, 0, N::Linux},
    {"tm", 1, 0, R::Edx, 29, 0, N::Linux},
    {"ia64", 1, 0, R::Edx, 30, 0, N::Linux},
    {"pbe", 1, 0, R::Edx, 31, 0, N::Linux},
    {"pni", 1, 0, R::Ecx, 0, kSse, N::Linux},
    {"pclmulqdq", 1, 0, R::Ecx, 1, kSse, N::Linux},
    {"dtes64", 1, 0, R::Ecx, 2, 0, N::Linux},
    {"monitor", 1, 0, R::Ecx, 3, 0, N::Linux},
    {"ds_cpl", 1, 0, R::Ecx, 4, 0, N::Linux},
    {"vmx", 1, 0, R::Ecx, 5, 0, N::Linux},
    {"smx", 1, 0, R::Ecx, 6, 0, N::Linux},
    {"est", 1, 0, R::Ecx, 7, 0, N::Linux},
    {"tm2", 1, 0, R::Ecx, 8, 0, N::Linux},
    {"ssse3", 1, 0, R::Ecx, 9, kSse, N::Linux},
    {"cid", 1, 0, R::Ecx, 10, 0, N::Linux},
    {"sdbg", 1, 0, R::Ecx, 11, 0, N::Linux},
    {"fma", 1, 0, R::Ecx, 12, kAvx, N::Linux},
    {"cx16", 1, 0, R::Ecx, 13, 0, N::Linux},
    {"xtpr", 1, 0, R::Ecx, 14, 0, N::Linux},
    {"pdcm", 1, 0, R::Ecx, 15, 0, N::Linux},
    {"pcid", 1, 0, R::Ecx, 17, 0, N::Linux},
    {"dca", 1, 0, R::Ecx, 18, 0, N::Linux},
    {"sse4_1", 1, 0, R::Ecx, 19, kSse, N::Linux},
    {"sse4_2", 1, 0, R::Ecx, 20, kSse, N::Linux},
    {"x2apic", 1, 0, R::Ecx, 21, 0, N::Linux},
    {"movbe", 1, 0, R::Ecx, 22, 0, N::Linux},
    {"popcnt", 1, 0, R::Ecx, 23, 0, N::Linux},
    {"tsc_deadline_timer", 1, 0, R::Ecx, 24, 0, N::Linux},
    {"aes", 1, 0, R::Ecx, 25, kSse, N::Linux},
    {"xsave", 1, 0, R::Ecx, 26, 0, N::Linux},
    {"osxsave", 1, 0, R::Ecx, 27, 0, N::LinuxHidden},
    {"avx", 1, 0, R::Ecx, 28, kAvx, N::Linux},
    {"f16c", 1, 0, R::Ecx, 29, kAvx, N::Linux},
    {"rdrand", 1, 0, R::Ecx, 30, 0, N::Linux},
    {"hypervisor", 1, 0, R::Ecx, 31, 0, N::Linux},
    {"fsgsbase", 7, 0, R::Ebx, 0, 0, N::Linux},
    {"tsc_adjust", 7, 0, R::Ebx, 1, 0, N::Linux},
    {"sgx", 7, 0, R::Ebx, 2, 0, N::Linux},
    {"bmi1", 7, 0, R::Ebx, 3, 0, N::Linux},
    {"hle", 7, 0, R::Ebx, 4, 0, N::Linux},
    {"avx2", 7, 0, R::Ebx, 5, kAvx, N::Linux},
    {"fdp_excptn_only", 7, 0, R::Ebx, 6, 0, N::LinuxHidden},
    {"smep", 7, 0, R::Ebx, 7, 0, N::Linux},
    {"bmi2", 7, 0, R::Ebx, 8, 0, N::Linux},
    {"erms", 7, 0, R::Ebx, 9, 0, N::Linux},
    {"invpcid", 7, 0, R::Ebx, 10, 0, N::Linux},
    {"rtm", 7, 0, R::Ebx, 11, 0, N::Linux},
    {"cqm", 7, 0, R::Ebx, 12, 0, N::Linux},
    {"zero_fcs_fds", 7, 0, R::Ebx, 13, 0, N::LinuxHidden},
    {"mpx", 7, 0, R::Ebx, 14, 0, N::Linux},
    {"rdt_a", 7, 0, R::Ebx, 15, 0, N::Linux},
    {"avx512f", 7, 0, R::Ebx, 16, kAvx512, N::Linux},
    {"avx512dq", 7, 0, R::Ebx, 17, kAvx512, N::Linux},
    {"rdseed", 7, 0, R::Ebx, 18, 0, N::Linux},
    {"adx", 7, 0, R::Ebx, 19, 0, N::Linux},
    {"smap", 7, 0, R::Ebx, 20, 0, N::Linux},
    {"avx512ifma", 7, 0, R::Ebx, 21, kAvx512, N::Linux},
    {"clflushopt", 7, 0, R::Ebx, 23, 0, N::Linux},
    {"clwb", 7, 0, R::Ebx, 24, 0, N::Linux},
    {"intel_pt", 7, 0, R::Ebx, 25, 0, N::Linux},
    {"avx512pf", 7, 0, R::Ebx, 26, kAvx512, N::Linux},
    {"avx512er", 7, 0, R::Ebx, 27, kAvx512, N::Linux},
    {"avx512cd", 7, 0, R::Ebx, 28, kAvx512, N::Linux},
    {"sha_ni", 7, 0, R::Ebx, 29, kSse, N::Linux},
    {"avx512bw", 7, 0, R::Ebx, 30, kAvx512, N::Linux},
    {"avx512vl", 7, 0, R::Ebx, 31, kAvx512, N::Linux},
    {"prefetchwt1", 7, 0, R::Ecx, 0, 0, N::Own},
    {"avx512vbmi", 7, 0, R::Ecx, 1, kAvx512, N::Linux},
    {"umip", 7, 0, R::Ecx, 2, 0, N::Linux},
    {"pku", 7, 0, R::Ecx, 3, 0, N::Linux},
    {"ospke", 7, 0, R::Ecx, 4, 0, N::Linux},
    {"waitpkg", 7, 0, R::Ecx, 5, 0, N::Linux},
    {"avx512_vbmi2", 7, 0, R::Ecx, 6, kAvx512, N::Linux},
    {"shstk", 7, 0, R::Ecx, 7, 0, N::LinuxHidden},
    {"gfni", 7, 0, R::Ecx, 8, kSse, N::Linux},
    {"vaes", 7, 0, R::Ecx, 9, kAvx, N::Linux},
    {"vpclmulqdq", 7, 0, R::Ecx, 10, kAvx, N::Linux},
    {"avx512_vnni", 7, 0, R::Ecx, 11, kAvx512, N::Linux},
    {"avx512_bitalg", 7, 0, R::Ecx, 12, kAvx512, N::Linux},
    {"tme", 7, 0, R::Ecx, 13, 0, N::Linux},
    {"avx512_vpopcntdq", 7, 0, R::Ecx, 14, kAvx512, N::Linux},
    {"la57", 7, 0, R::Ecx, 16, 0, N::Linux},
    {"rdpid", 7, 0, R::Ecx, 22, 0, N::Linux},
    {"keylocker", 7, 0, R::Ecx, 23, 0, N::Own},
    {"bus_lock_detect", 7, 0, R::Ecx, 24, 0, N::Linux},
    {"cldemote", 7, 0, R::Ecx, 25, 0, N::Linux},
    {"movdiri", 7, 0, R::Ecx, 27, 0, N::Linux},
    {"movdir64b", 7, 0, R::Ecx, 28, 0, N::Linux},
    {"enqcmd", 7, 0, R::Ecx, 29, 0, N::Linux},
    {"sgx_lc", 7, 0, R::Ecx, 30, 0, N::Linux},
    {"avx512_4vnniw", 7, 0, R::Edx, 2, kAvx512, N::Linux},
    {"avx512_4fmaps", 7, 0, R::Edx, 3, kAvx512, N::Linux},
    {"fsrm", 7, 0, R::Edx, 4, 0, N::Linux},
    {"uintr", 7, 0, R::Edx, 5, 0, N::Own},
    {"avx512_vp2intersect", 7, 0, R::Edx, 8, kAvx512, N::Linux},
    {"srbds_ctrl", 7, 0, R::Edx, 9, 0, N::LinuxHidden},
    {"md_clear", 7, 0, R::Edx, 10, 0, N::Linux},
    {"rtm_always_abort", 7, 0, R::Edx, 11, 0, N::LinuxHidden},
    {"tsx_force_abort", 7, 0, R::Edx, 13, 0, N::LinuxHidden},
    {"serialize", 7, 0, R::Edx, 14, 0, N::Linux},
    {"hybrid_cpu", 7, 0, R::Edx, 15, 0, N::LinuxHidden},
    {"tsxldtrk", 7, 0, R::Edx, 16, 0, N::Linux},
    {"pconfig", 7, 0, R::Edx, 18, 0, N::Linux},
    {"arch_lbr", 7, 0, R::Edx, 19, 0, N::Linux},
    {"ibt", 7, 0, R::Edx, 20, 0, N::Linux},
    {"amx_bf16", 7, 0, R::Edx, 22, kAmx, N::Linux},
    {"avx512_fp16", 7, 0, R::Edx, 23, kAvx512, N::Linux},
    {"amx_tile", 7, 0, R::Edx, 24, kAmx, N::Linux},
    {"amx_int8", 7, 0, R::Edx, 25, kAmx, N::Linux},
    {"spec_ctrl", 7, 0, R::Edx, 26, 0, N::LinuxHidden},
    {"intel_stibp", 7, 0, R::Edx, 27, 0, N::LinuxHidden},
    {"flush_l1d", 7, 0, R::Edx, 28, 0, N::Linux},
    {"arch_capabilities", 7, 0, R::Edx, 29, 0, N::Linux},
    {"core_capabilities", 7, 0, R::Edx, 30, 0, N::LinuxHidden},
    {"spec_ctrl_ssbd", 7, 0, R::Edx, 31, 0, N::LinuxHidden},
    {"sha512", 7, 1, R::Eax, 0, kAvx, N::LinuxHidden},
    {"sm3", 7, 1, R::Eax, 1, kAvx, N::LinuxHidden},
    {"sm4", 7, 1, R::Eax, 2, kAvx, N::LinuxHidden},
    {"avx_vnni", 7, 1, R::Eax, 4, kAvx, N::Linux},
    {"avx512_bf16", 7, 1, R::Eax, 5, kAvx512, N::Linux},
    {"lass", 7, 1, R::Eax, 6, 0, N::Linux},
    {"cmpccxadd", 7, 1, R::Eax, 7, 0, N::LinuxHidden},
    {"arch_perfmon_ext", 7, 1, R::Eax, 8, 0, N::LinuxHidden},
    {"fzrm", 7, 1, R::Eax, 10, 0, N::LinuxHidden},
    {"fsrs", 7, 1, R::Eax, 11, 0, N::LinuxHidden},
    {"fsrc", 7, 1, R::Eax, 12, 0, N::LinuxHidden},
    {"fred", 7, 1, R::Eax, 17, 0, N::Linux},
    {"lkgs", 7, 1, R::Eax, 18, 0, N::LinuxHidden},
    {"wrmsrns", 7, 1, R::Eax, 19, 0, N::LinuxHidden},
    {"amx_fp16", 7, 1, R::Eax, 21, kAmx, N::LinuxHidden},
    {"hreset", 7, 1, R::Eax, 22, 0, N::Own},
    {"avx_ifma", 7, 1, R::Eax, 23, kAvx, N::LinuxHidden},
    {"lam", 7, 1, R::Eax, 26, 0, N::Linux},
    {"movrs", 7, 1, R::Eax, 31, 0, N::LinuxHidden},
    {"avx_vnni_int8", 7, 1, R::Edx, 4, kAvx, N::Own},
    {"avx_ne_convert", 7, 1, R::Edx, 5, kAvx, N::Own},
    {"amx_complex", 7, 1, R::Edx, 8, kAmx, N::Own},
    {"avx_vnni_int16", 7, 1, R::Edx, 10, kAvx, N::Own},
    {"prefetchiti", 7, 1, R::Edx, 14, 0, N::Own},
    {"user_msr", 7, 1, R::Edx, 15, 0, N::Own},
    {"avx10", 7, 1, R::Edx, 19, kAvx512, N::Own},
    {"apx", 7, 1, R::Edx, 21, kApx, N::Own},
    {"xsaveopt", 0xD, 1, R::Eax, 0, 0, N::Linux},
    {"xsavec", 0xD, 1, R::Eax, 1, 0, N::Linux},
    {"xgetbv1", 0xD, 1, R::Eax, 2, 0, N::Linux},
    {"xsaves", 0xD, 1, R::Eax, 3, 0, N::Linux},
    {"xfd", 0xD, 1, R::Eax, 4, 0, N::LinuxHidden},
    {"syscall", kExt1, 0, R::Edx, 11, 0, N::Linux},
    {"mp", kExt1, 0, R::Edx, 19, 0, N::Linux},
    {"nx", kExt1, 0, R::Edx, 20, 0, N::Linux},
    {"mmxext", kExt1, 0, R::Edx, 22, 0, N::Linux},
    {"fxsr_opt", kExt1, 0, R::Edx, 25, 0, N::Linux},
    {"pdpe1gb", kExt1, 0, R::Edx, 26, 0, N::Linux},
    {"rdtscp", kExt1, 0, R::Edx, 27, 0, N::Linux},
    {"lm", kExt1, 0, R::Edx, 29, 0, N::Linux},
    {"3dnowext", kExt1, 0, R::Edx, 30, 0, N::Linux},
    {"3dnow", kExt1, 0, R::Edx, 31, 0, N::Linux},
    {"lahf_lm", kExt1, 0, R::Ecx, 0, 0, N::Linux},
    {"cmp_legacy", kExt1, 0, R::Ecx, 1, 0, N::Linux},
    {"svm", kExt1, 0, R::Ecx, 2, 0, N::Linux},
    {"extapic", kExt1, 0, R::Ecx, 3, 0, N::Linux},
    {"cr8_legacy", kExt1, 0, R::Ecx, 4, 0, N::Linux},
    {"abm", kExt1, 0, R::Ecx, 5, 0, N::Linux},
    {"sse4a", kExt1, 0, R::Ecx, 6, kSse, N::Linux},
    {"misalignsse", kExt1, 0, R::Ecx, 7, kSse, N::Linux},
    {"3dnowprefetch", kExt1, 0, R::Ecx, 8, 0, N::Linux},
    {"osvw", kExt1, 0, R::Ecx, 9, 0, N::Linux},
    {"ibs", kExt1, 0, R::Ecx, 10, 0, N::Linux},
    {"xop", kExt1, 0, R::Ecx, 11, kAvx, N::Linux},
    {"skinit", kExt1, 0, R::Ecx, 12, 0, N::Linux},
    {"wdt", kExt1, 0, R::Ecx, 13, 0, N::Linux},
    {"lwp", kExt1, 0, R::Ecx, 15, 0, N::Linux},
    {"fma4", kExt1, 0, R::Ecx, 16, kAvx, N::Linux},
    {"tce", kExt1, 0, R::Ecx, 17, 0, N::Linux},
    {"nodeid_msr", kExt1, 0, R::Ecx, 19, 0, N::Linux},
    {"tbm", kExt1, 0, R::Ecx, 21, 0, N::Linux},
    {"topoext", kExt1, 0, R::Ecx, 22, 0, N::Linux},
    {"perfctr_core", kExt1, 0, R::Ecx, 23, 0, N::Linux},
    {"perfctr_nb", kExt1, 0, R::Ecx, 24, 0, N::Linux},
    {"bpext", kExt1, 0, R::Ecx, 26, 0, N::Linux},
    {"ptsc", kExt1, 0, R::Ecx, 27, 0, N::Linux},
    {"perfctr_llc", kExt1, 0, R::Ecx, 28, 0, N::Linux},
    {"mwaitx", kExt1, 0, R::Ecx, 29, 0, N::Linux},
    {"clzero", kExt8, 0, R::Ebx, 0, 0, N::Linux},
    {"irperf", kExt8, 0, R::Ebx, 1, 0, N::Linux},
    {"xsaveerptr", kExt8, 0, R::Ebx, 2, 0, N::Linux},
    {"invlpgb", kExt8, 0, R::Ebx, 3, 0, N::LinuxHidden},
    {"rdpru", kExt8, 0, R::Ebx, 4, 0, N::Linux},
    {"mcommit", kExt8, 0, R::Ebx, 8, 0, N::Own},
    {"wbnoinvd", kExt8, 0, R::Ebx, 9, 0, N::Linux},
    {"amd_ibpb", kExt8, 0, R::Ebx, 12, 0, N::LinuxHidden},
    {"amd_ibrs", kExt8, 0, R::Ebx, 14, 0, N::LinuxHidden},
    {"amd_stibp", kExt8, 0, R::Ebx, 15, 0, N::LinuxHidden},
    {"amd_stibp_always_on", kExt8, 0, R::Ebx, 17, 0, N::LinuxHidden},
    {"amd_ibrs_same_mode", kExt8, 0, R::Ebx, 19, 0, N::LinuxHidden},
    {"efer_lmsle_mbz", kExt8, 0, R::Ebx, 20, 0, N::LinuxHidden},
    {"amd_ppin", kExt8, 0, R::Ebx, 23, 0, N::Linux},
    {"amd_ssbd", kExt8, 0, R::Ebx, 24, 0, N::LinuxHidden},
    {"virt_ssbd", kExt8, 0, R::Ebx, 25, 0, N::Linux},
    {"amd_ssb_no", kExt8, 0, R::Ebx, 26, 0, N::LinuxHidden},
    {"cppc", kExt8, 0, R::Ebx, 27, 0, N::Linux},
    {"amd_psfd", kExt8, 0, R::Ebx, 28, 0, N::LinuxHidden},
    {"btc_no", kExt8, 0, R::Ebx, 29, 0, N::LinuxHidden},
    {"amd_ibpb_ret", kExt8, 0, R::Ebx, 30, 0, N::LinuxHidden},
    {"brs", kExt8, 0, R::Ebx, 31, 0, N::Linux},
}};
// clang-format on
}  // namespace feature_rows

// Every feature, one row each; the level table takes its bits from here.
inline constexpr const std::array<IsaFeature, kIsaFeatureCount>& FEATURE_TABLE =
    feature_rows::kRows;

// The row named `name` exactly, found while compiling: a name that is not in the table stops
// the build.
constexpr const IsaFeature* feature_named(std::string_view name) {
    // std::find_if is not constexpr before C++20.
    for (const IsaFeature& feature : FEATURE_TABLE) {
        // cppcheck-suppress useStlAlgorithm
        if (feature.name == name) return &feature;
    }
    throw "no such feature in the table";  // NOLINT: only ever evaluated while compiling
}

}  // namespace qvl
