// SPDX-License-Identifier: MIT
#include "capability_sources.h"

#include <algorithm>
#include <array>

#include "isa_level.h"

namespace qvl {
namespace {

using K = SourceKind;
using L = BitLayout;

// clang-format off
constexpr std::array<CapabilitySource, 25> kSources{{
    // GCC: libgcc/config/i386/cpuinfo.h and common/config/i386/i386-cpuinfo.h, which
    // __builtin_cpu_supports reads; LLVM's compiler-rt (lib/builtins/cpu_model.c) keeps the
    // same names and layout.
    {"__cpu_model", false, K::Word, L::LibgccModel, {}, "libgcc, compiler-rt"},
    {"__cpu_features2", false, K::Word, L::LibgccFeatures2, {}, "libgcc, compiler-rt"},
    // glibc 2.36: sysdeps/x86/include/cpu-features.h; a static program holds it by name, a
    // dynamic one inside the loader's _rtld_global_ro, at an offset that moves between
    // releases.
    {"_dl_x86_cpu_features", false, K::Word, L::GlibcCpuFeatures, {}, "glibc"},
    {"_rtld_global_ro", false, K::Word, L::Unknown, {}, "glibc"},
    // Microsoft's C runtime: vcruntime's isa_availability.h (a level, and a mask).
    {"__isa_available", false, K::Word, L::Unknown, {}, "MSVC runtime"},
    {"__isa_enabled", false, K::Word, L::Unknown, {}, "MSVC runtime"},
    // Intel's compiler runtime (libirc): the dispatch word of its CPU-specific paths.
    {"__intel_cpu_feature_indicator", false, K::Word, L::Unknown, {}, "Intel libirc"},
    {"__intel_cpu_feature_indicator_x", false, K::Word, L::Unknown, {}, "Intel libirc"},
    // Go: src/internal/cpu/cpu.go (its fields change between releases), and the copies the
    // compiler's own checks read, src/runtime/runtime2.go.
    {"internal/cpu.X86", false, K::Word, L::Unknown, {}, "Go internal/cpu"},
    {"runtime.x86HasPOPCNT", false, K::Word, L::Flag, "popcnt", "Go runtime"},
    {"runtime.x86HasSSE41", false, K::Word, L::Flag, "sse4_1", "Go runtime"},
    {"runtime.x86HasFMA", false, K::Word, L::Flag, "fma", "Go runtime"},
    // Rust: library/stdarch/crates/std_detect/src/detect/cache.rs, the cache that
    // is_x86_feature_detected! reads.
    {"10std_detect6detect5cache5CACHE", true, K::Word, L::Unknown, {}, "Rust std_detect"},
    // FFmpeg: libavutil/cpu.h.
    {"av_get_cpu_flags", false, K::Returner, L::Unknown, {}, "FFmpeg libavutil"},
    // x265: source/common/cpu.cpp, in each bit depth's namespace.
    {"_ZN4x26510cpu_detectEb", false, K::Returner, L::Unknown, {}, "x265"},
    {"_ZN10x265_10bit10cpu_detectEb", false, K::Returner, L::Unknown, {}, "x265"},
    {"_ZN10x265_12bit10cpu_detectEb", false, K::Returner, L::Unknown, {}, "x265"},
    // OpenSSL: crypto/cryptlib.c and crypto/x86_64cpuid.pl.
    {"OPENSSL_ia32cap_P", false, K::Word, L::Unknown, {}, "OpenSSL"},
    // Qt 5: src/corelib/tools/qsimd_p.h, filled once, lazily.
    {"qt_cpu_features", false, K::Word, L::Unknown, {}, "Qt 5"},
    // V8: src/codegen/cpu-features.h, CpuFeatures::supported_.
    {"_ZN2v88internal11CpuFeatures10supported_E", false, K::Word, L::Unknown, {}, "V8"},
    // HotSpot: src/hotspot/share/runtime/abstract_vm_version.hpp, VM_Version's _features.
    {"_ZN18Abstract_VM_Version9_featuresE", false, K::Word, L::Unknown, {}, "HotSpot"},
    // libyuv: include/libyuv/cpu_id.h.
    {"_ZN6libyuv9cpu_info_E", false, K::Word, L::Unknown, {}, "libyuv"},
    // NumPy: numpy/core/src/common/npy_cpu_features.c.
    {"npy__cpu_have", false, K::Word, L::Unknown, {}, "NumPy"},
    // dav1d: src/cpu.h.
    {"dav1d_cpu_flags", false, K::Word, L::Unknown, {}, "dav1d"},
    // OpenCV: modules/core/include/opencv2/core/utility.hpp, cv::checkHardwareSupport(int),
    // which its dispatch (CV_CPU_DISPATCH) calls before each optimized variant.
    {"_ZN2cv20checkHardwareSupportEi", false, K::Returner, L::Unknown, {}, "OpenCV"},
}};

// libgcc's enum processor_features, as GCC 12 numbers it; each entry the feature table's
// name, empty for one the table lacks. __builtin_cpu_supports tests bit n of __cpu_model's
// word at byte 12 for n below 32, and bit n - 32 of __cpu_features2 after.
constexpr std::array<std::string_view, 95> kLibgccFeatures{
    "cmov", "mmx", "popcnt", "sse", "sse2", "pni", "ssse3", "sse4_1", "sse4_2", "avx",
    "avx2", "sse4a", "fma4", "xop", "fma", "avx512f", "bmi1", "bmi2", "aes", "pclmulqdq",
    "avx512vl", "avx512bw", "avx512dq", "avx512cd", "avx512er", "avx512pf", "avx512vbmi",
    "avx512ifma", "avx512_4vnniw", "avx512_4fmaps", "avx512_vpopcntdq", "avx512_vbmi2", "gfni",
    "vpclmulqdq", "avx512_vnni", "avx512_bitalg", "avx512_bf16", "avx512_vp2intersect", "3dnow",
    "3dnowext", "adx", "abm", "cldemote", "clflushopt", "clwb", "clzero", "cx16", "cx8",
    "enqcmd", "f16c", "fsgsbase", "fxsr", "hle", "ibt", "lahf_lm", "lm", "lwp", "abm", "movbe",
    "movdir64b", "movdiri", "mwaitx", "osxsave", "pconfig", "pku", "prefetchwt1",
    "3dnowprefetch", "", "rdpid", "rdrand", "rdseed", "rtm", "serialize", "sgx", "sha_ni",
    "shstk", "tbm", "tsxldtrk", "vaes", "waitpkg", "wbnoinvd", "xsave", "xsavec", "xsaveopt",
    "xsaves", "amx_tile", "amx_int8", "amx_bf16", "uintr", "hreset", "keylocker", "", "",
    "avx_vnni", "avx512_fp16"};

// glibc 2.36's struct cpu_features: five ints of family data, then for each of these leaves
// the four registers CPUID returned and the four words of what is usable, in that order.
struct GlibcLeaf {
    std::uint32_t leaf;
    std::uint32_t subleaf;
};
constexpr std::uint64_t kGlibcBasicBytes = 20;
constexpr std::uint64_t kGlibcLeafBytes = 32;
constexpr std::array<GlibcLeaf, 9> kGlibcLeaves{{{1, 0},
                                                 {7, 0},
                                                 {0x80000001, 0},
                                                 {0xD, 1},
                                                 {0x80000007, 0},
                                                 {0x80000008, 0},
                                                 {7, 1},
                                                 {0x19, 0},
                                                 {0x14, 0}}};

// What a check of one feature lets code use beyond it: the processors that have the feature
// have these too. OSXSAVE is the system's, which it sets only where XSAVE exists; the others
// follow the levels: every processor with SSE4.2, AES-NI or SHA has the rest of x86-64-v2,
// every one with AVX2 the rest of v3, and every one with AVX-512's BW, DQ, VL or a later
// AVX-512 extension the whole of v4. A check of AVX512F alone leaves out VL, BW and DQ, which
// Xeon Phi lacks. AMD's FMA4 and XOP are VEX-encoded, and the processors that have them
// (Bulldozer to Excavator) have AVX and the rest of v2 (AMD's APM, vol. 4).
struct Implication {
    std::string_view check;
    IsaLevel level;       // every feature of this level and below
    std::string_view also;  // one more feature
};
constexpr std::array<Implication, 29> kImplications{{
    {"osxsave", IsaLevel::None, "xsave"},
    {"sse4_2", IsaLevel::V2, {}},
    {"aes", IsaLevel::V2, {}},
    {"pclmulqdq", IsaLevel::V2, {}},
    {"sha_ni", IsaLevel::V2, {}},
    {"avx", IsaLevel::V2, "xsave"},
    {"fma", IsaLevel::V2, "avx"},
    {"f16c", IsaLevel::V2, "avx"},
    {"avx2", IsaLevel::V3, {}},
    {"vaes", IsaLevel::V3, {}},
    {"vpclmulqdq", IsaLevel::V3, {}},
    {"avx_vnni", IsaLevel::V3, {}},
    {"avx512f", IsaLevel::V3, {}},
    {"avx512bw", IsaLevel::V4, {}},
    {"avx512dq", IsaLevel::V4, {}},
    {"avx512vl", IsaLevel::V4, {}},
    {"avx512vbmi", IsaLevel::V4, {}},
    {"avx512ifma", IsaLevel::V4, {}},
    {"avx512_vbmi2", IsaLevel::V4, {}},
    {"avx512_vnni", IsaLevel::V4, {}},
    {"avx512_bitalg", IsaLevel::V4, {}},
    {"avx512_vpopcntdq", IsaLevel::V4, {}},
    {"avx512_bf16", IsaLevel::V4, {}},
    {"avx512_fp16", IsaLevel::V4, {}},
    {"avx512_vp2intersect", IsaLevel::V4, {}},
    {"gfni", IsaLevel::V2, {}},
    {"amx_tile", IsaLevel::V4, {}},
    {"fma4", IsaLevel::V2, "avx"},
    {"xop", IsaLevel::V2, "avx"},
}};
// clang-format on

// The tables' sizes are written out: a row left out would stand there empty, and an empty
// name matches the nameless symbols every ELF symbol table holds.
template <typename Rows, typename Name>
constexpr bool every_row_named(const Rows& rows, Name name) {
    // std::all_of is not constexpr before C++20.
    for (const auto& row : rows) {  // NOLINT(readability-use-anyofallof)
        // cppcheck-suppress useStlAlgorithm
        if (name(row).empty()) return false;
    }
    return true;
}
static_assert(every_row_named(kSources, [](const CapabilitySource& s) { return s.symbol; }));
static_assert(every_row_named(kImplications, [](const Implication& i) { return i.check; }));

const IsaFeature* named_or_null(std::string_view name) {
    if (name.empty()) return nullptr;
    const auto* const found = std::find_if(FEATURE_TABLE.begin(), FEATURE_TABLE.end(),
                                           [&](const IsaFeature& f) { return f.name == name; });
    return found == FEATURE_TABLE.end() ? nullptr : found;
}

std::size_t index_of(const IsaFeature& feature) {
    return static_cast<std::size_t>(&feature - FEATURE_TABLE.data());
}

}  // namespace

const CapabilitySource* capability_source(std::string_view symbol) {
    const auto* const found = std::find_if(kSources.begin(), kSources.end(), [&](const auto& s) {
        return s.within ? symbol.find(s.symbol) != std::string_view::npos : symbol == s.symbol;
    });
    return found == kSources.end() ? nullptr : found;
}

const IsaFeature* feature_of_bit(const CapabilitySource& source, std::uint64_t offset,
                                 unsigned bit) {
    switch (source.layout) {
        case BitLayout::LibgccModel:
        case BitLayout::LibgccFeatures2: {
            const std::uint64_t first = source.layout == BitLayout::LibgccModel ? 12 : 0;
            const std::uint64_t base = source.layout == BitLayout::LibgccModel ? 0 : 32;
            if (offset < first || (source.layout == BitLayout::LibgccModel && offset >= 16)) {
                return nullptr;
            }
            const std::uint64_t index = base + (offset - first) * 8 + bit;
            return index < kLibgccFeatures.size() ? named_or_null(kLibgccFeatures[index]) : nullptr;
        }
        case BitLayout::GlibcCpuFeatures: {
            if (offset < kGlibcBasicBytes) return nullptr;
            const std::uint64_t leaf = (offset - kGlibcBasicBytes) / kGlibcLeafBytes;
            const std::uint64_t within = (offset - kGlibcBasicBytes) % kGlibcLeafBytes % 16;
            if (leaf >= kGlibcLeaves.size()) return nullptr;
            return feature_of_cpuid_bit(kGlibcLeaves[leaf].leaf, kGlibcLeaves[leaf].subleaf,
                                        static_cast<CpuidRegister>(within / 4),
                                        static_cast<unsigned>(within % 4 * 8 + bit));
        }
        case BitLayout::Flag:
            return offset == 0 ? named_or_null(source.flag) : nullptr;
        case BitLayout::Unknown:
            break;
    }
    return nullptr;
}

const IsaFeature* feature_of_cpuid_bit(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegister reg,
                                       unsigned bit) {
    const auto* const found =
        std::find_if(FEATURE_TABLE.begin(), FEATURE_TABLE.end(), [&](const auto& f) {
            return f.leaf == leaf && f.subleaf == subleaf && f.reg == reg && f.bit == bit;
        });
    return found == FEATURE_TABLE.end() ? nullptr : found;
}

FeatureSet covered_by_check(const IsaFeature& feature) {
    FeatureSet covered;
    covered.set(index_of(feature));
    for (const Implication& row : kImplications) {
        if (row.check != feature.name) continue;
        for (const LevelRequirement& level : LEVEL_TABLE) {
            if (level.feature != nullptr && level.level <= row.level &&
                row.level != IsaLevel::None) {
                covered.set(index_of(*level.feature));
            }
        }
        if (const IsaFeature* also = named_or_null(row.also); also != nullptr) {
            covered.set(index_of(*also));
        }
    }
    return covered;
}

}  // namespace qvl
