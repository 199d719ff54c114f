// SPDX-License-Identifier: MIT
// The fixed list of instruction-set extensions the report covers, and how each is decided.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "processor_snapshot.h"

namespace qvl {

// Which snapshot word a row reads, named after its CPUID leaf and register.
enum class FeatureWord : std::uint8_t { Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Leaf7Ecx, Ext1Ecx, Ext1Edx };

// On whose processors a row can be reported present.
enum class VendorCondition : std::uint8_t { Any, IntelOnly, AmdOnly };

struct FeatureRow {
    std::string_view name;
    FeatureWord word;
    std::uint8_t bit;
    VendorCondition condition;
};

inline constexpr std::size_t kFeatureCount = 51;

// In report order.
extern const std::array<FeatureRow, kFeatureCount> FEATURE_CATALOGUE;

[[nodiscard]] bool is_supported(const FeatureRow& row, const ProcessorSnapshot& snapshot);

}  // namespace qvl
