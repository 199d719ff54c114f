// SPDX-License-Identifier: MIT
// The layouts of the capability words, held to the code that reads them: GCC 12's own code for
// __builtin_cpu_supports(NAME) (which byte of __cpu_model or __cpu_features2 it loads, and
// which bit it tests), and the tests Debian's static glibc 2.36 makes of its cpu_features
// (_dl_runtime_resolve's XSAVEC choice, _dl_runtime_profile's AVX and AVX512F choices).
#include "capability_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvl {
namespace {

std::string feature_at(std::string_view word, std::uint64_t byte, unsigned bit) {
    const CapabilitySource* source = capability_source(word);
    if (source == nullptr) return "(no source)";
    const IsaFeature* f = feature_of_bit(*source, byte, bit);
    return f == nullptr ? "" : std::string(f->name);
}

TEST(CapabilitySources, LibgccBitsAreTheOnesGccTests) {
    struct Case {
        std::string_view gcc;  // the name __builtin_cpu_supports takes
        std::string_view word;
        std::uint64_t byte;
        unsigned bit;
        std::string_view linux;  // the same feature by Linux's name; empty for one it lacks
    };
    // Byte and bit as `gcc -O2 -no-pie` compiles each call (mov $__cpu_model,%rax;
    // mov 0xc(%rax),%eax; and $MASK,%eax), the names as Linux prints the CPUID bits GCC's
    // cpuinfo.c reads for them.
    for (const Case& c : std::vector<Case>{
             {"cmov", "__cpu_model", 12, 0, "cmov"},
             {"mmx", "__cpu_model", 12, 1, "mmx"},
             {"popcnt", "__cpu_model", 12, 2, "popcnt"},
             {"sse", "__cpu_model", 12, 3, "sse"},
             {"sse2", "__cpu_model", 12, 4, "sse2"},
             {"sse3", "__cpu_model", 12, 5, "pni"},
             {"ssse3", "__cpu_model", 12, 6, "ssse3"},
             {"sse4.1", "__cpu_model", 12, 7, "sse4_1"},
             {"sse4.2", "__cpu_model", 13, 0, "sse4_2"},
             {"avx", "__cpu_model", 13, 1, "avx"},
             {"avx2", "__cpu_model", 13, 2, "avx2"},
             {"sse4a", "__cpu_model", 13, 3, "sse4a"},
             {"fma4", "__cpu_model", 13, 4, "fma4"},
             {"xop", "__cpu_model", 13, 5, "xop"},
             {"fma", "__cpu_model", 13, 6, "fma"},
             {"avx512f", "__cpu_model", 13, 7, "avx512f"},
             {"bmi", "__cpu_model", 14, 0, "bmi1"},
             {"bmi2", "__cpu_model", 14, 1, "bmi2"},
             {"aes", "__cpu_model", 14, 2, "aes"},
             {"pclmul", "__cpu_model", 14, 3, "pclmulqdq"},
             {"avx512vl", "__cpu_model", 14, 4, "avx512vl"},
             {"avx512bw", "__cpu_model", 14, 5, "avx512bw"},
             {"avx512dq", "__cpu_model", 14, 6, "avx512dq"},
             {"avx512cd", "__cpu_model", 14, 7, "avx512cd"},
             {"avx512er", "__cpu_model", 15, 0, "avx512er"},
             {"avx512pf", "__cpu_model", 15, 1, "avx512pf"},
             {"avx512vbmi", "__cpu_model", 15, 2, "avx512vbmi"},
             {"avx512ifma", "__cpu_model", 15, 3, "avx512ifma"},
             {"avx5124vnniw", "__cpu_model", 15, 4, "avx512_4vnniw"},
             {"avx5124fmaps", "__cpu_model", 15, 5, "avx512_4fmaps"},
             {"avx512vpopcntdq", "__cpu_model", 15, 6, "avx512_vpopcntdq"},
             {"avx512vbmi2", "__cpu_model", 15, 7, "avx512_vbmi2"},
             {"gfni", "__cpu_features2", 0, 0, "gfni"},
             {"vpclmulqdq", "__cpu_features2", 0, 1, "vpclmulqdq"},
             {"avx512vnni", "__cpu_features2", 0, 2, "avx512_vnni"},
             {"avx512bitalg", "__cpu_features2", 0, 3, "avx512_bitalg"},
             {"avx512bf16", "__cpu_features2", 0, 4, "avx512_bf16"},
             {"avx512vp2intersect", "__cpu_features2", 0, 5, "avx512_vp2intersect"},
             {"3dnow", "__cpu_features2", 0, 6, "3dnow"},
             {"3dnowp", "__cpu_features2", 0, 7, "3dnowext"},  // 0x80000001 EDX bit 30
             {"adx", "__cpu_features2", 1, 0, "adx"},
             {"abm", "__cpu_features2", 1, 1, "abm"},
             {"cldemote", "__cpu_features2", 1, 2, "cldemote"},
             {"clflushopt", "__cpu_features2", 1, 3, "clflushopt"},
             {"clwb", "__cpu_features2", 1, 4, "clwb"},
             {"clzero", "__cpu_features2", 1, 5, "clzero"},
             {"cmpxchg16b", "__cpu_features2", 1, 6, "cx16"},
             {"cmpxchg8b", "__cpu_features2", 1, 7, "cx8"},
             {"enqcmd", "__cpu_features2", 2, 0, "enqcmd"},
             {"f16c", "__cpu_features2", 2, 1, "f16c"},
             {"fsgsbase", "__cpu_features2", 2, 2, "fsgsbase"},
             {"fxsave", "__cpu_features2", 2, 3, "fxsr"},
             {"hle", "__cpu_features2", 2, 4, "hle"},
             {"ibt", "__cpu_features2", 2, 5, "ibt"},
             {"lahf_lm", "__cpu_features2", 2, 6, "lahf_lm"},
             {"lm", "__cpu_features2", 2, 7, "lm"},
             {"lwp", "__cpu_features2", 3, 0, "lwp"},
             {"lzcnt", "__cpu_features2", 3, 1, "abm"},
             {"movbe", "__cpu_features2", 3, 2, "movbe"},
             {"movdir64b", "__cpu_features2", 3, 3, "movdir64b"},
             {"movdiri", "__cpu_features2", 3, 4, "movdiri"},
             {"mwaitx", "__cpu_features2", 3, 5, "mwaitx"},
             {"osxsave", "__cpu_features2", 3, 6, "osxsave"},
             {"pconfig", "__cpu_features2", 3, 7, "pconfig"},
             {"pku", "__cpu_features2", 4, 0, "pku"},
             {"prefetchwt1", "__cpu_features2", 4, 1, "prefetchwt1"},
             {"prfchw", "__cpu_features2", 4, 2, "3dnowprefetch"},
             {"ptwrite", "__cpu_features2", 4, 3, ""},  // CPUID leaf 0x14, outside the table
             {"rdpid", "__cpu_features2", 4, 4, "rdpid"},
             {"rdrnd", "__cpu_features2", 4, 5, "rdrand"},
             {"rdseed", "__cpu_features2", 4, 6, "rdseed"},
             {"rtm", "__cpu_features2", 4, 7, "rtm"},
             {"serialize", "__cpu_features2", 5, 0, "serialize"},
             {"sgx", "__cpu_features2", 5, 1, "sgx"},
             {"sha", "__cpu_features2", 5, 2, "sha_ni"},
             {"shstk", "__cpu_features2", 5, 3, "shstk"},
             {"tbm", "__cpu_features2", 5, 4, "tbm"},
             {"tsxldtrk", "__cpu_features2", 5, 5, "tsxldtrk"},
             {"vaes", "__cpu_features2", 5, 6, "vaes"},
             {"waitpkg", "__cpu_features2", 5, 7, "waitpkg"},
             {"wbnoinvd", "__cpu_features2", 6, 0, "wbnoinvd"},
             {"xsave", "__cpu_features2", 6, 1, "xsave"},
             {"xsavec", "__cpu_features2", 6, 2, "xsavec"},
             {"xsaveopt", "__cpu_features2", 6, 3, "xsaveopt"},
             {"xsaves", "__cpu_features2", 6, 4, "xsaves"},
             {"amx-tile", "__cpu_features2", 6, 5, "amx_tile"},
             {"amx-int8", "__cpu_features2", 6, 6, "amx_int8"},
             {"amx-bf16", "__cpu_features2", 6, 7, "amx_bf16"},
             {"uintr", "__cpu_features2", 7, 0, "uintr"},
             {"hreset", "__cpu_features2", 7, 1, "hreset"},
             {"kl", "__cpu_features2", 7, 2, "keylocker"},
             {"aeskle", "__cpu_features2", 7, 3, ""},  // CPUID leaf 0x19, outside the table
             {"widekl", "__cpu_features2", 7, 4, ""},
             {"avxvnni", "__cpu_features2", 7, 5, "avx_vnni"},
             {"avx512fp16", "__cpu_features2", 7, 6, "avx512_fp16"}}) {
        EXPECT_EQ(feature_at(c.word, c.byte, c.bit), c.linux) << c.gcc;
    }
    // The vendor, type and subtype words before the features say nothing of one.
    EXPECT_EQ(feature_at("__cpu_model", 0, 0), "");
    EXPECT_EQ(feature_at("__cpu_model", 11, 7), "");
}

TEST(CapabilitySources, GlibcCpuFeaturesBitsAreTheOnesItsOwnCodeTests) {
    // testb $0x2,_dl_x86_cpu_features+0x84 chooses _dl_runtime_resolve_xsavec;
    // testb $0x1,+0x4a and testb $0x10,+0x2f choose _dl_runtime_profile_avx512 and _avx.
    EXPECT_EQ(feature_at("_dl_x86_cpu_features", 0x84, 1), "xsavec");
    EXPECT_EQ(feature_at("_dl_x86_cpu_features", 0x4a, 0), "avx512f");
    EXPECT_EQ(feature_at("_dl_x86_cpu_features", 0x2f, 4), "avx");
    // The family data before the leaves.
    EXPECT_EQ(feature_at("_dl_x86_cpu_features", 8, 0), "");
}

TEST(CapabilitySources, NamesAreFoundAsTheToolchainsSpellThem) {
    // Rust's std in both manglings, legacy and v0, with their crate hashes.
    EXPECT_NE(capability_source("_ZN10std_detect6detect5cache5CACHE17h0123456789abcdefE"), nullptr);
    EXPECT_NE(capability_source("_RNvNtNtCs6d7GoaNTBIz_10std_detect6detect5cache5CACHE"), nullptr);
    EXPECT_EQ(capability_source("_ZN10std_detect6detect5cache21detect_and_initialize"), nullptr);
    EXPECT_EQ(capability_source(""), nullptr);
    EXPECT_EQ(capability_source("__cpu_model_x"), nullptr);
}

TEST(CapabilitySources, ACheckCoversWhatEveryProcessorWithTheFeatureHas) {
    const auto covers = [](std::string_view check, std::string_view need) {
        const FeatureSet covered = covered_by_check(*feature_named(check));
        return covered.test(static_cast<std::size_t>(feature_named(need) - FEATURE_TABLE.data()));
    };
    EXPECT_TRUE(covers("avx2", "avx2"));
    EXPECT_TRUE(covers("avx2", "fma"));       // every AVX2 processor is x86-64-v3
    EXPECT_TRUE(covers("osxsave", "xsave"));  // the system sets OSXSAVE only where XSAVE is
    EXPECT_TRUE(covers("avx512bw", "avx512vl"));
    EXPECT_FALSE(covers("sse4_2", "avx512f"));
    EXPECT_FALSE(covers("avx512f", "avx512vl"));  // Xeon Phi has F without VL
    EXPECT_FALSE(covers("avx2", "avx512f"));
    EXPECT_FALSE(covers("bmi2", "avx2"));
    EXPECT_FALSE(covers("movbe", "avx2"));  // Atoms have MOVBE without AVX
    EXPECT_TRUE(covers("fma4", "avx"));     // VEX-encoded: Bulldozer's AVX
    EXPECT_TRUE(covers("xop", "sse4_2"));
    EXPECT_FALSE(covers("fma4", "avx2"));  // Bulldozer and Piledriver lack AVX2
}

}  // namespace
}  // namespace qvl
