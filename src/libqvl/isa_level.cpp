// SPDX-License-Identifier: MIT
#include "isa_level.h"

#include <algorithm>
#include <utility>

namespace qvl {

namespace {
using L = IsaLevel;
using R = CpuidRegister;
constexpr std::uint32_t kExt1 = 0x80000001;
}  // namespace

// clang-format off
const std::array<LevelRequirement, 34> LEVEL_TABLE{{
    {L::X86_64, "LM", kExt1, R::Edx, 29},
    {L::X86_64, "CMOV", 1, R::Edx, 15},
    {L::X86_64, "CX8", 1, R::Edx, 8},
    {L::X86_64, "FPU", 1, R::Edx, 0},
    {L::X86_64, "FXSR", 1, R::Edx, 24},
    {L::X86_64, "MMX", 1, R::Edx, 23},
    {L::X86_64, "SSE", 1, R::Edx, 25},
    {L::X86_64, "SSE2", 1, R::Edx, 26},
    {L::V2, "CMPXCHG16B", 1, R::Ecx, 13},
    {L::V2, "LAHF", kExt1, R::Ecx, 0},
    {L::V2, "POPCNT", 1, R::Ecx, 23},
    {L::V2, "SSE3", 1, R::Ecx, 0},
    {L::V2, "SSSE3", 1, R::Ecx, 9},
    {L::V2, "SSE4.1", 1, R::Ecx, 19},
    {L::V2, "SSE4.2", 1, R::Ecx, 20},
    {L::V3, "AVX", 1, R::Ecx, 28},
    {L::V3, "AVX2", 7, R::Ebx, 5},
    {L::V3, "BMI1", 7, R::Ebx, 3},
    {L::V3, "BMI2", 7, R::Ebx, 8},
    {L::V3, "F16C", 1, R::Ecx, 29},
    {L::V3, "FMA", 1, R::Ecx, 12},
    // The same bit is AMD's ABM; the level takes it on every vendor.
    {L::V3, "LZCNT", kExt1, R::Ecx, 5},
    {L::V3, "MOVBE", 1, R::Ecx, 22},
    {L::V3, "OSXSAVE", 1, R::Ecx, 27},
    {L::V3, "XCR0.SSE", 0, R::Xcr0, 1},
    {L::V3, "XCR0.AVX", 0, R::Xcr0, 2},
    {L::V4, "AVX512F", 7, R::Ebx, 16},
    {L::V4, "AVX512BW", 7, R::Ebx, 30},
    {L::V4, "AVX512CD", 7, R::Ebx, 28},
    {L::V4, "AVX512DQ", 7, R::Ebx, 17},
    {L::V4, "AVX512VL", 7, R::Ebx, 31},
    {L::V4, "XCR0.OPMASK", 0, R::Xcr0, 5},
    {L::V4, "XCR0.ZMM_HI256", 0, R::Xcr0, 6},
    {L::V4, "XCR0.HI16_ZMM", 0, R::Xcr0, 7},
}};
// clang-format on

namespace {

constexpr std::array<std::string_view, 5> kLevelNames{"none", "x86-64", "x86-64-v2", "x86-64-v3",
                                                      "x86-64-v4"};

// The register of a leaf within the maxima the processor reports; 0 beyond them, where the
// snapshot recorded nothing.
std::uint32_t register_of(const ProcessorSnapshot& snapshot, std::uint32_t leaf, R reg) {
    const bool extended = leaf >= kExtendedLeafBase;
    const std::vector<CpuidLeaf>& leaves =
        extended ? snapshot.extended_leaves() : snapshot.basic_leaves();
    const std::uint32_t index = leaf - (extended ? kExtendedLeafBase : kBasicLeafBase);
    const auto highest = static_cast<std::uint32_t>(extended ? snapshot.highest_extended_leaf()
                                                             : snapshot.highest_basic_leaf());
    if (index >= leaves.size() || leaf > highest) return 0;
    const CpuidLeaf& answer = leaves[index];
    switch (reg) {
        case R::Eax:
            return static_cast<std::uint32_t>(answer.eax);
        case R::Ebx:
            return static_cast<std::uint32_t>(answer.ebx);
        case R::Ecx:
            return static_cast<std::uint32_t>(answer.ecx);
        case R::Edx:
            return static_cast<std::uint32_t>(answer.edx);
        case R::Xcr0:
            break;
    }
    return 0;
}

// The highest level whose requirements, and those of every level below, all count as met.
template <typename Met>
IsaLevel highest_level(Met&& met) {
    IsaLevel reached = IsaLevel::None;
    for (const IsaLevel level : kIsaLevels) {
        const bool all =
            std::all_of(LEVEL_TABLE.begin(), LEVEL_TABLE.end(),
                        [&](const LevelRequirement& r) { return r.level != level || met(r); });
        if (!all) break;
        reached = level;
    }
    return reached;
}

}  // namespace

std::string_view level_name(IsaLevel level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

std::optional<IsaLevel> level_from_name(std::string_view name) {
    if (name == "x86-64-v1") return IsaLevel::X86_64;
    const auto* const found =
        std::find_if(kIsaLevels.begin(), kIsaLevels.end(),
                     [name](IsaLevel level) { return level_name(level) == name; });
    return found == kIsaLevels.end() ? std::nullopt : std::optional<IsaLevel>(*found);
}

bool requirement_met(const LevelRequirement& requirement, const LevelInput& input) {
    if (is_system_state(requirement)) {
        // Where XCR0 is not known, the level is the processor's alone.
        return !input.xcr0 || ((*input.xcr0 >> requirement.bit) & 1U) != 0;
    }
    if (input.running_64_bit && requirement.name == "LM") return true;
    return ((register_of(input.snapshot, requirement.leaf, requirement.reg) >> requirement.bit) &
            1U) != 0;
}

LevelAssessment assess_level(const LevelInput& input) {
    LevelAssessment result;
    result.level =
        highest_level([&](const LevelRequirement& r) { return requirement_met(r, input); });
    result.cpu_level = highest_level(
        [&](const LevelRequirement& r) { return is_system_state(r) || requirement_met(r, input); });
    if (result.level != IsaLevel::V4) {
        const auto next = static_cast<IsaLevel>(static_cast<int>(result.level) + 1);
        for (const LevelRequirement& r : LEVEL_TABLE) {
            if (r.level == next && !requirement_met(r, input)) result.missing.push_back(&r);
        }
        result.missing = shortfall(std::move(result.missing));
    }
    return result;
}

std::vector<const LevelRequirement*> lacking_for(IsaLevel target, const LevelInput& input) {
    std::vector<const LevelRequirement*> lacking;
    for (const LevelRequirement& r : LEVEL_TABLE) {
        if (r.level <= target && !requirement_met(r, input)) lacking.push_back(&r);
    }
    return shortfall(std::move(lacking));
}

std::vector<const LevelRequirement*> shortfall(std::vector<const LevelRequirement*> lacking) {
    const bool processor_short = std::any_of(lacking.begin(), lacking.end(),
                                             [](const auto* r) { return !is_system_state(*r); });
    if (processor_short) {
        lacking.erase(std::remove_if(lacking.begin(), lacking.end(),
                                     [](const auto* r) { return is_system_state(*r); }),
                      lacking.end());
    }
    return lacking;
}

bool state_not_recorded(const LevelInput& input) {
    constexpr std::uint32_t kOsxsaveBit = 27;
    return !input.xcr0 && ((input.snapshot.leaf1_ecx() >> kOsxsaveBit) & 1U) != 0;
}

}  // namespace qvl
