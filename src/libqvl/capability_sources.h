// SPDX-License-Identifier: MIT
// Where programs keep what they learned of the processor: the runtimes' and libraries'
// well-known capability symbols, and, where their layout is fixed, which feature each bit
// stands for. CPUID and XGETBV themselves are found by the decoder; what they return is read
// through the feature table.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feature_table.h"

namespace qvl {

using FeatureSet = std::bitset<kIsaFeatureCount>;

enum class SourceKind : std::uint8_t {
    Word,      // data that holds capability bits, or points at them
    Returner,  // a function that returns capability bits
};

// How a source's bytes say which feature is present.
enum class BitLayout : std::uint8_t {
    Unknown,           // bits of the source's own, or a layout that moves between versions
    LibgccModel,       // libgcc's __cpu_model: enum processor_features 0-31 at byte 12
    LibgccFeatures2,   // libgcc's __cpu_features2[]: enum processor_features 32 on
    GlibcCpuFeatures,  // glibc's struct cpu_features: CPUID words, then their usable copies
    Flag,              // one bool, for the feature the row names
};

struct CapabilitySource {
    std::string_view symbol;
    // The name holds `symbol` rather than equals it: Rust's mangled names wrap it in a crate
    // hash and a path, in either of its two manglings.
    bool within;
    SourceKind kind;
    BitLayout layout;
    std::string_view flag;   // the feature of a Flag, by its name in the feature table
    std::string_view cited;  // where the name and layout come from
};

// The row for a symbol's name, or nullptr.
[[nodiscard]] const CapabilitySource* capability_source(std::string_view symbol);

// The feature whose presence bit `bit` of the byte at `offset` in a source laid out as
// `layout` records, or nullptr where that is not known.
[[nodiscard]] const IsaFeature* feature_of_bit(const CapabilitySource& source, std::uint64_t offset,
                                               unsigned bit);

// The feature that bit `bit` of a CPUID register reports, or nullptr.
[[nodiscard]] const IsaFeature* feature_of_cpuid_bit(std::uint32_t leaf, std::uint32_t subleaf,
                                                     CpuidRegister reg, unsigned bit);

// What a check that found `feature` present lets code use: the feature itself and what the
// architecture gives every processor that has it.
[[nodiscard]] FeatureSet covered_by_check(const IsaFeature& feature);

}  // namespace qvl
