// SPDX-License-Identifier: MIT
#include "feature_catalogue.h"

namespace qvl {

namespace {
using W = FeatureWord;
using V = VendorCondition;
}  // namespace

// AVX and AVX2 lead; the rest follow in ascending byte order of their names.
// clang-format off
const std::array<FeatureRow, kFeatureCount> FEATURE_CATALOGUE{{
    {"AVX", W::Leaf1Ecx, 28, V::Any},
    {"AVX2", W::Leaf7Ebx, 5, V::Any},
    {"3DNOW", W::Ext1Edx, 31, V::AmdOnly},
    {"3DNOWEXT", W::Ext1Edx, 30, V::AmdOnly},
    {"ABM", W::Ext1Ecx, 5, V::AmdOnly},
    {"ADX", W::Leaf7Ebx, 19, V::Any},
    {"AES", W::Leaf1Ecx, 25, V::Any},
    {"AVX512CD", W::Leaf7Ebx, 28, V::Any},
    {"AVX512ER", W::Leaf7Ebx, 27, V::Any},
    {"AVX512F", W::Leaf7Ebx, 16, V::Any},
    {"AVX512PF", W::Leaf7Ebx, 26, V::Any},
    {"BMI1", W::Leaf7Ebx, 3, V::Any},
    {"BMI2", W::Leaf7Ebx, 8, V::Any},
    {"CLFSH", W::Leaf1Edx, 19, V::Any},
    {"CMPXCHG16B", W::Leaf1Ecx, 13, V::Any},
    {"CX8", W::Leaf1Edx, 8, V::Any},
    {"ERMS", W::Leaf7Ebx, 9, V::Any},
    {"F16C", W::Leaf1Ecx, 29, V::Any},
    {"FMA", W::Leaf1Ecx, 12, V::Any},
    {"FSGSBASE", W::Leaf7Ebx, 0, V::Any},
    {"FXSR", W::Leaf1Edx, 24, V::Any},
    {"HLE", W::Leaf7Ebx, 4, V::IntelOnly},
    {"INVPCID", W::Leaf7Ebx, 10, V::Any},
    {"LAHF", W::Ext1Ecx, 0, V::Any},
    {"LZCNT", W::Ext1Ecx, 5, V::IntelOnly},
    {"MMX", W::Leaf1Edx, 23, V::Any},
    {"MMXEXT", W::Ext1Edx, 22, V::AmdOnly},
    {"MONITOR", W::Leaf1Ecx, 3, V::Any},
    {"MOVBE", W::Leaf1Ecx, 22, V::Any},
    {"MSR", W::Leaf1Edx, 5, V::Any},
    {"OSXSAVE", W::Leaf1Ecx, 27, V::Any},
    {"PCLMULQDQ", W::Leaf1Ecx, 1, V::Any},
    {"POPCNT", W::Leaf1Ecx, 23, V::Any},
    {"PREFETCHWT1", W::Leaf7Ecx, 0, V::Any},
    {"RDRAND", W::Leaf1Ecx, 30, V::Any},
    {"RDSEED", W::Leaf7Ebx, 18, V::Any},
    {"RDTSCP", W::Ext1Edx, 27, V::IntelOnly},
    {"RTM", W::Leaf7Ebx, 11, V::IntelOnly},
    {"SEP", W::Leaf1Edx, 11, V::Any},
    {"SHA", W::Leaf7Ebx, 29, V::Any},
    {"SSE", W::Leaf1Edx, 25, V::Any},
    {"SSE2", W::Leaf1Edx, 26, V::Any},
    {"SSE3", W::Leaf1Ecx, 0, V::Any},
    {"SSE4.1", W::Leaf1Ecx, 19, V::Any},
    {"SSE4.2", W::Leaf1Ecx, 20, V::Any},
    {"SSE4a", W::Ext1Ecx, 6, V::AmdOnly},
    {"SSSE3", W::Leaf1Ecx, 9, V::Any},
    {"SYSCALL", W::Ext1Edx, 11, V::IntelOnly},
    {"TBM", W::Ext1Ecx, 21, V::AmdOnly},
    {"XOP", W::Ext1Ecx, 11, V::AmdOnly},
    {"XSAVE", W::Leaf1Ecx, 26, V::Any},
}};
// clang-format on

namespace {

std::uint32_t word_of(const ProcessorSnapshot& snapshot, FeatureWord word) {
    switch (word) {
        case FeatureWord::Leaf1Ecx:
            return snapshot.leaf1_ecx();
        case FeatureWord::Leaf1Edx:
            return snapshot.leaf1_edx();
        case FeatureWord::Leaf7Ebx:
            return snapshot.leaf7_ebx();
        case FeatureWord::Leaf7Ecx:
            return snapshot.leaf7_ecx();
        case FeatureWord::Ext1Ecx:
            return snapshot.ext1_ecx();
        case FeatureWord::Ext1Edx:
            return snapshot.ext1_edx();
    }
    return 0;
}

bool vendor_allows(VendorCondition condition, const ProcessorSnapshot& snapshot) {
    switch (condition) {
        case VendorCondition::Any:
            return true;
        case VendorCondition::IntelOnly:
            return snapshot.is_intel();
        case VendorCondition::AmdOnly:
            return snapshot.is_amd();
    }
    return false;
}

}  // namespace

bool is_supported(const FeatureRow& row, const ProcessorSnapshot& snapshot) {
    const bool bit_set = ((word_of(snapshot, row.word) >> row.bit) & 1U) != 0;
    return bit_set && vendor_allows(row.condition, snapshot);
}

}  // namespace qvl
