// SPDX-License-Identifier: MIT
// The x86-64 micro-architecture levels of the psABI (x86-64, v2, v3, v4), and which of them a
// processor, with the state its system has enabled, can run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "feature_table.h"
#include "machine_features.h"
#include "processor_snapshot.h"

namespace qvl {

// In ascending order; each level needs everything of the levels below it.
enum class IsaLevel : std::uint8_t { None, X86_64, V2, V3, V4 };

inline constexpr std::array<IsaLevel, 4> kIsaLevels{IsaLevel::X86_64, IsaLevel::V2, IsaLevel::V3,
                                                    IsaLevel::V4};

// "x86-64", "x86-64-v2", "x86-64-v3", "x86-64-v4", or "none".
std::string_view level_name(IsaLevel level);

// A level named as -march names it ("x86-64-v1" is "x86-64"); nullopt for any other text.
std::optional<IsaLevel> level_from_name(std::string_view name);

// One requirement of a level: a feature of the table, or a bit of XCR0. It keeps the name the
// psABI gives it, which --require accepts too.
struct LevelRequirement {
    IsaLevel level;
    std::string_view name;
    const IsaFeature* feature;  // nullptr for XCR0
    std::uint8_t state_bit;     // of XCR0, where `feature` is nullptr
};

// Every requirement of every level, in the order of the psABI's table.
extern const std::array<LevelRequirement, 34> LEVEL_TABLE;

// What a processor is, for the levels: its answers, and XCR0 where known.
using LevelInput = MachineView;

struct LevelAssessment {
    IsaLevel level = IsaLevel::None;      // counting XCR0 where it is known
    IsaLevel cpu_level = IsaLevel::None;  // the processor's bits alone
    // What the next level above `level` lacks, in the table's order, as `shortfall` says it;
    // empty at the top.
    std::vector<const LevelRequirement*> missing;
};

[[nodiscard]] bool requirement_met(const LevelRequirement& requirement, const LevelInput& input);

// Whether the requirement is state the system enables (XCR0), not a processor's bit.
[[nodiscard]] inline bool is_system_state(const LevelRequirement& requirement) {
    return requirement.feature == nullptr;
}

// The requirement the psABI names `name` ("SSE4.1", "XCR0.AVX"), in any case; nullptr for none.
[[nodiscard]] const LevelRequirement* find_level_requirement(std::string_view name);

[[nodiscard]] LevelAssessment assess_level(const LevelInput& input);

// Every requirement up to and including `target` that the processor does not meet, as
// `shortfall` says it.
[[nodiscard]] std::vector<const LevelRequirement*> lacking_for(IsaLevel target,
                                                               const LevelInput& input);

// What to name of `lacking`: the processor's missing bits when there are any, since no system
// can enable state for features the processor lacks; only otherwise the missing state.
[[nodiscard]] std::vector<const LevelRequirement*> shortfall(
    std::vector<const LevelRequirement*> lacking);

}  // namespace qvl
