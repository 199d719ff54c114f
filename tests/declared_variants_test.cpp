// SPDX-License-Identifier: MIT
// Which exported names declare the extension their function is for: names that real libraries
// export, each with the extension its own documentation or source gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "capability_sources.h"
#include "declared_variants.h"
#include "feature_table.h"

namespace qvl {
namespace {

struct Named {
    std::string_view name;
    std::string_view feature;  // what the name declares; empty for nothing
    std::string_view source;
};

// Whether `declared` lets code use `feature`, by the feature table's name.
bool lets(const std::optional<FeatureSet>& declared, std::string_view feature) {
    const IsaFeature* f = feature_named(feature);
    return declared && f != nullptr &&
           (*declared)[static_cast<std::size_t>(f - FEATURE_TABLE.data())];
}

TEST(DeclaredVariants, ExportedNamesDeclareTheirSuffixesExtension) {
    const Named names[] = {
        {"gf_vect_dot_prod_avx2", "avx2", "Debian's libisal2 2.30"},
        {"gf_vect_mad_avx512", "avx512f", "Debian's libisal2 2.30"},
        {"ec_encode_data_avx", "avx", "Debian's libisal2 2.30"},
        {"gf_vect_mul_sse", "", "Debian's libisal2: plain SSE is every x86-64's"},
        {"Sleef_sinf8_u10avx2", "avx2", "Debian's libsleef3 3.5.1"},
        {"Sleef_cosf16_u35avx512f", "avx512f", "Debian's libsleef3 3.5.1"},
        {"Sleef_sinf4_u35sse4", "sse4_1", "Debian's libsleef3 3.5.1"},
        {"Sleef_sinf4_u35avx2128", "avx2", "Debian's libsleef3 3.5.1"},
        {"Sleef_sinf16_u35avx512fnofma", "avx512f", "Debian's libsleef3 3.5.1"},
        {"Sleef_sind1_u35purecfma", "fma", "Debian's libsleef3 3.5.1"},
        {"Sleef_sind1_u35purecfma", "avx2", "Debian's libsleef3: built with -mavx2 -mfma"},
        {"svt_aom_sub_pixel_avg_variance4xh_ssse3", "ssse3", "Debian's libsvtav1enc1 1.4.1"},
        {"svt_aom_dc_128_predictor_16x16_sse2", "", "Debian's libsvtav1enc1: SSE2 is baseline"},
        {"base64_stream_decode_sse41", "sse4_1", "Debian's libnode108 (its bundled base64)"},
        {"blake2b_avx", "avx", "Debian's libb2-1 0.98.1"},
        {"kernel_sse4_1", "sse4_1", "a suffix spelled with its own underscore"},
        {"kernel_sse4_2", "sse4_2", "a suffix spelled with its own underscore"},
        {"dav1d_ipred_dc_8bpc_avx512icl", "", "dav1d's own short name for Ice Lake, no -march"},
        // The vector function ABI's ISA letter: b SSE2, c AVX, d AVX2, e AVX-512.
        {"_ZGVdN8v_sinf", "avx2", "Debian's libsleef3: libsleefgnuabi.so.3.5"},
        {"_ZGVeN16v_sinf", "avx512f", "Debian's libsleef3: libsleefgnuabi.so.3.5"},
        {"_ZGVcN4v_sin", "avx", "Debian's libsleef3: libsleefgnuabi.so.3.5"},
        {"_ZGVbN2v_sin", "", "Debian's libsleef3: SSE2 is every x86-64's"},
        // Names that only look like variants, or whose extension is not at the end.
        {"fma", "", "C's fma(): an operation, not a variant"},
        {"fmaf", "", "C's fmaf()"},
        {"sha256_update", "", "a hash, not SHA-NI"},
        {"avx2_sum_kernel", "", "the extension is no suffix"},
        {"crc32c_sse42_x", "", "the extension is no suffix"},
    };
    for (const Named& n : names) {
        SCOPED_TRACE(std::string(n.name) + " (" + std::string(n.source) + ")");
        const std::optional<FeatureSet> declared = declared_by_name(n.name);
        if (n.feature.empty()) {
            EXPECT_FALSE(declared && declared->any());
        } else {
            EXPECT_TRUE(lets(declared, n.feature));
        }
    }
}

// A name declares its extension with what a check for it lets code use, and no more: AVX2
// code may use AVX, but not AVX-512. ISA-L's bare "avx512" is x86-64-v4's AVX-512 (the psABI's
// level table), where SLEEF's "avx512f" is the foundation alone.
TEST(DeclaredVariants, ADeclarationCoversWhatItsExtensionImpliesAndNoMore) {
    const std::optional<FeatureSet> avx2 = declared_by_name("gf_vect_dot_prod_avx2");
    EXPECT_TRUE(lets(avx2, "avx"));
    EXPECT_FALSE(lets(avx2, "avx512f"));
    const std::optional<FeatureSet> ssse3 = declared_by_name("svt_aom_variance4xh_ssse3");
    EXPECT_FALSE(lets(ssse3, "sse4_1"));
    EXPECT_FALSE(lets(ssse3, "avx"));
    const std::optional<FeatureSet> family = declared_by_name("gf_vect_mad_avx512");
    for (const std::string_view f : {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"}) {
        EXPECT_TRUE(lets(family, f)) << f;
    }
    const std::optional<FeatureSet> foundation = declared_by_name("Sleef_cosf16_u35avx512f");
    EXPECT_TRUE(lets(foundation, "avx512f"));
    EXPECT_FALSE(lets(foundation, "avx512bw"));
}

std::vector<std::string_view> with(std::vector<std::string_view> features,
                                   const std::vector<std::string_view>& more) {
    features.reserve(features.size() + more.size());
    std::copy(more.begin(), more.end(), std::back_inserter(features));
    return features;
}

// A microarchitecture's name, as a suffix or as a C++ namespace, declares what GCC's -march of
// that name enables (gcc.gnu.org/onlinedocs/gcc-12.2.0/gcc/x86-Options.html), and no more.
TEST(DeclaredVariants, MicroarchitecturesDeclareWhatGccsMarchOfThatNameEnables) {
    // -march=westmere, haswell and icelake-client, as GCC's manual lists them, by the
    // feature table's names for those it has.
    const std::vector<std::string_view> westmere{"pni",    "ssse3",  "cx16", "lahf_lm",  "sse4_1",
                                                 "sse4_2", "popcnt", "aes",  "pclmulqdq"};
    const std::vector<std::string_view> haswell =
        with(westmere, {"avx", "xsave", "fsgsbase", "rdrand", "f16c", "avx2", "bmi1", "bmi2", "abm",
                        "fma", "movbe"});
    const std::vector<std::string_view> icelake =
        with(haswell,
             {"rdseed",        "adx",         "3dnowprefetch", "clflushopt",   "xsavec",
              "xsaves",        "pku",         "avx512f",       "clwb",         "avx512vl",
              "avx512bw",      "avx512dq",    "avx512cd",      "avx512vbmi",   "avx512ifma",
              "sha_ni",        "rdpid",       "gfni",          "avx512_vbmi2", "avx512_vpopcntdq",
              "avx512_bitalg", "avx512_vnni", "vpclmulqdq",    "vaes"});
    const std::vector<std::string_view> avx2{"avx2"};
    // GCC's znver1 (Zen), bdver1 (Bulldozer), skylake-avx512 and k8-sse3; Penryn is core2
    // with SSE4.1.
    const std::vector<std::string_view> zen =
        with(haswell, {"sse4a", "adx", "rdseed", "sha_ni", "clzero"});
    const std::vector<std::string_view> bulldozer{"fma4",   "avx",       "xop",   "lwp",
                                                  "aes",    "pclmulqdq", "ssse3", "sse4_1",
                                                  "sse4_2", "sse4a",     "abm",   "popcnt"};
    const std::vector<std::string_view> skylakex{"avx512f",  "avx512cd", "avx512bw", "avx512dq",
                                                 "avx512vl", "avx2",     "fma",      "clflushopt"};
    const std::vector<std::string_view> opteron_sse3{"3dnow", "3dnowext", "pni"};
    const std::vector<std::string_view> penryn{"pni", "ssse3", "sse4_1", "cx16"};
    const std::vector<std::string_view> nothing;
    struct Case {
        std::string_view name;
        const std::vector<std::string_view>& lets;  // empty: it declares nothing
        std::string_view lacks;                     // the next microarchitecture's
        std::string_view source;
    };
    const Case cases[] = {
        {"_ZNK8simdjson8westmere14implementation6minifyEPKhmPhRm", westmere, "avx",
         "Debian's libsimdjson14 3.1.5"},
        {"_ZNK8simdjson7haswell14implementation6minifyEPKhmPhRm", haswell, "avx512f",
         "Debian's libsimdjson14 3.1.5"},
        {"_ZNK8simdjson7icelake14implementation6minifyEPKhmPhRm", icelake, "amx_tile",
         "Debian's libsimdjson14 3.1.5"},
        {"_ZNK8simdjson8fallback14implementation6minifyEPKhmPhRm", nothing, "",
         "Debian's libsimdjson14: its portable code"},
        {"dgemm_kernel_HASWELL", haswell, "avx512f", "Debian's libopenblas0-pthread 0.3.21"},
        {"dgemm_kernel_ZEN", zen, "avx512f", "Debian's libopenblas0-pthread: AMD's znver1"},
        {"dgemm_kernel_SKYLAKEX", skylakex, "avx512vbmi", "Debian's libopenblas0-pthread"},
        {"sgemm_kernel_BULLDOZER", bulldozer, "avx2", "Debian's libopenblas0-pthread: bdver1"},
        {"zscal_k_OPTERON_SSE3", opteron_sse3, "ssse3", "Debian's libopenblas0-pthread: k8-sse3"},
        {"sasum_k_PENRYN", penryn, "sse4_2", "Debian's libopenblas0-pthread: Core 2, 45 nm"},
        {"_ZN3hwy6N_AVX26detail4SortEv", avx2, "avx512f", "Highway's per-target namespace"},
        {"_ZN4llvm7haswellEv", nothing, "", "a function's own name is no namespace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + std::string(c.source) + ")");
        const std::optional<FeatureSet> declared = declared_by_name(c.name);
        if (c.lets.empty()) {
            EXPECT_FALSE(declared && declared->any());
        }
        for (const std::string_view f : c.lets) EXPECT_TRUE(lets(declared, f)) << f;
        if (!c.lacks.empty()) {
            EXPECT_FALSE(lets(declared, c.lacks)) << c.lacks;
        }
    }
}

// A function that reads a YMM or ZMM register before it writes one takes 256- or 512-bit
// vectors from its caller, which must have AVX or AVX-512 to make them.
TEST(DeclaredVariants, FunctionsTakingWideVectorsDeclareTheirExtension) {
    using Code = std::vector<std::uint8_t>;
    const Code store_ymm0{0xC5, 0xFC, 0x11, 0x04, 0x24};              // vmovups [rsp], ymm0
    const Code store_zmm0{0x62, 0xF1, 0x7C, 0x48, 0x11, 0x04, 0x24};  // vmovups [rsp], zmm0
    const Code zero_ymm0{0xC5, 0xFC, 0x57, 0xC0};                     // vxorps ymm0, ymm0, ymm0
    const Code vzeroupper{0xC5, 0xF8, 0x77};
    const Code store_xmm0{0x0F, 0x29, 0x04, 0x24};     // movaps [rsp], xmm0
    const Code jump_on{0xE9, 0x3B, 0x00, 0x00, 0x00};  // jmp to 0x40 past the start
    // SLEEF's 256-bit exports: mov rax, [rip + slot]; jmp rax, the slot starting out at the
    // dispatcher, which stores its arguments first.
    const Code load_slot{0x48, 0x8B, 0x05, 0xF9, 0x0F, 0x00, 0x00};  // the slot at 0x2000
    const Code jump_rax{0xFF, 0xE0};
    const Code rax_from_rcx{0x48, 0x89, 0xC8};  // mov rax, rcx
    struct Case {
        const char* what;
        std::vector<Code> code;
        std::string_view declares;  // empty: nothing
        std::string_view lacks;     // what its callers need not have
    };
    const Case cases[] = {
        {"stores its 256-bit argument", {store_ymm0}, "avx", "avx2"},
        {"stores its 512-bit argument", {store_zmm0}, "avx512f", "avx512bw"},
        {"zeroes the register first", {zero_ymm0, store_ymm0}, "", ""},
        {"clears the upper halves first", {vzeroupper, store_ymm0}, "", ""},
        {"takes a 128-bit argument", {store_xmm0}, "", ""},
        {"jumps on to a function that takes one", {jump_on}, "avx", "avx2"},
        {"jumps through a register loaded from a slot that holds one",
         {load_slot, jump_rax},
         "avx",
         "avx2"},
        {"jumps through that register after overwriting it",
         {load_slot, rax_from_rcx, jump_rax},
         "",
         ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        for (const Code& part : c.code) bytes.append(part.begin(), part.end());
        bytes.push_back(static_cast<char>(0xC3));
        bytes.resize(0x40, '\0');
        bytes.append(store_ymm0.begin(), store_ymm0.end());
        bytes.push_back(static_cast<char>(0xC3));
        BinaryImage image;
        image.sections.push_back({".text", 0x1000, bytes.size(), bytes, true, false});
        image.relocated_slots.emplace_back(0x2000, 0x1040);
        const std::optional<FeatureSet> declared = declared_by_arguments(image, 0x1000);
        SCOPED_TRACE(c.what);
        if (c.declares.empty()) {
            EXPECT_FALSE(declared && declared->any());
        } else {
            EXPECT_TRUE(lets(declared, c.declares));
            EXPECT_FALSE(lets(declared, c.lacks));
        }
    }
}

}  // namespace
}  // namespace qvl
