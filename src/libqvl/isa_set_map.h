// SPDX-License-Identifier: MIT
// What each instruction set that the decoder names needs of the processor: features of the
// table, nothing beyond the x86-64 baseline, or a bit outside the table's CPUID words. The
// sets and their CPUID bits follow Intel's XED datafiles, whose set names the decoder uses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "feature_table.h"

namespace qvl {

enum class IsaSetNeed : std::uint8_t {
    Features,      // the features named, all of them
    Baseline,      // nothing beyond x86-64 itself
    OutsideTable,  // a CPUID bit outside the table's words: used, never required
};

struct IsaSetRow {
    int isa_set;  // the decoder's ZydisISASet
    IsaSetNeed need;
    std::array<const IsaFeature*, 3> features;  // nullptr past the last
    std::string_view note;                      // for OutsideTable, where the bit lives
};

inline constexpr std::size_t kIsaSetCount = 182;

// One row per instruction set the decoder defines, in its order.
extern const std::array<IsaSetRow, kIsaSetCount> ISA_SET_MAP;

// The row of a ZydisISASet, or nullptr for one the map does not know.
[[nodiscard]] const IsaSetRow* isa_set_row(int isa_set);

}  // namespace qvl
