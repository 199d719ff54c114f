// SPDX-License-Identifier: MIT
// The x86-64 micro-architecture levels of the psABI (x86-64, v2, v3, v4), and which of them a
// processor, with the state its system has enabled, can run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// Where a requirement's bit is read: a CPUID register, or XCR0 (the state the system enabled).
enum class CpuidRegister : std::uint8_t { Eax, Ebx, Ecx, Edx, Xcr0 };

struct LevelRequirement {
    IsaLevel level;
    std::string_view name;
    std::uint32_t leaf;  // subleaf 0; unused for XCR0
    CpuidRegister reg;
    std::uint8_t bit;
};

// Every requirement of every level, in the order of the psABI's table.
extern const std::array<LevelRequirement, 34> LEVEL_TABLE;

// What a processor is, for the levels: its answers, and XCR0 where known.
struct LevelInput {
    const ProcessorSnapshot& snapshot;
    std::optional<std::uint64_t> xcr0;
    // The processor running this very program is in 64-bit mode whatever CPUID says.
    bool running_64_bit = false;
};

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
    return requirement.reg == CpuidRegister::Xcr0;
}

[[nodiscard]] LevelAssessment assess_level(const LevelInput& input);

// Every requirement up to and including `target` that the processor does not meet, as
// `shortfall` says it.
[[nodiscard]] std::vector<const LevelRequirement*> lacking_for(IsaLevel target,
                                                               const LevelInput& input);

// What to name of `lacking`: the processor's missing bits when there are any, since no system
// can enable state for features the processor lacks; only otherwise the missing state.
[[nodiscard]] std::vector<const LevelRequirement*> shortfall(
    std::vector<const LevelRequirement*> lacking);

// The processor says its system uses XSAVE (OSXSAVE), but XCR0 is not known: the levels that
// need state were judged on the processor's bits alone.
[[nodiscard]] bool state_not_recorded(const LevelInput& input);

}  // namespace qvl
