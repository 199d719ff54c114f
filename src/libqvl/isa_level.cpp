// SPDX-License-Identifier: MIT
#include "isa_level.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qvl {

namespace {
using L = IsaLevel;

// Builds a row decided by a processor feature. The state bit stays 0 and goes unread, because
// `is_system_state` tells the two kinds of row apart by whether `feature` is null.
constexpr LevelRequirement cpu(L level, std::string_view name, std::string_view feature) {
    return {level, name, feature_named(feature), 0};
}

// Builds a row decided by one bit of XCR0. The null feature marks it as system state, so
// `requirement_met` reads `bit` and never dereferences the feature.
constexpr LevelRequirement state(L level, std::string_view name, std::uint8_t bit) {
    return {level, name, nullptr, bit};
}

}  // namespace

// clang-format off
constexpr std::array<LevelRequirement, 34> LEVEL_TABLE{{
    cpu(L::X86_64, "LM", "lm"),
    cpu(L::X86_64, "CMOV", "cmov"),
    cpu(L::X86_64, "CX8", "cx8"),
    cpu(L::X86_64, "FPU", "fpu"),
    cpu(L::X86_64, "FXSR", "fxsr"),
    cpu(L::X86_64, "MMX", "mmx"),
    cpu(L::X86_64, "SSE", "sse"),
    cpu(L::X86_64, "SSE2", "sse2"),
    cpu(L::V2, "CMPXCHG16B", "cx16"),
    cpu(L::V2, "LAHF", "lahf_lm"),
    cpu(L::V2, "POPCNT", "popcnt"),
    cpu(L::V2, "SSE3", "pni"),
    cpu(L::V2, "SSSE3", "ssse3"),
    cpu(L::V2, "SSE4.1", "sse4_1"),
    cpu(L::V2, "SSE4.2", "sse4_2"),
    cpu(L::V3, "AVX", "avx"),
    cpu(L::V3, "AVX2", "avx2"),
    cpu(L::V3, "BMI1", "bmi1"),
    cpu(L::V3, "BMI2", "bmi2"),
    cpu(L::V3, "F16C", "f16c"),
    cpu(L::V3, "FMA", "fma"),
    // The same bit is AMD's ABM; the level takes it on every vendor.
    cpu(L::V3, "LZCNT", "abm"),
    cpu(L::V3, "MOVBE", "movbe"),
    cpu(L::V3, "OSXSAVE", "osxsave"),
    state(L::V3, "XCR0.SSE", 1),
    state(L::V3, "XCR0.AVX", 2),
    cpu(L::V4, "AVX512F", "avx512f"),
    cpu(L::V4, "AVX512BW", "avx512bw"),
    cpu(L::V4, "AVX512CD", "avx512cd"),
    cpu(L::V4, "AVX512DQ", "avx512dq"),
    cpu(L::V4, "AVX512VL", "avx512vl"),
    state(L::V4, "XCR0.OPMASK", 5),
    state(L::V4, "XCR0.ZMM_HI256", 6),
    state(L::V4, "XCR0.HI16_ZMM", 7),
}};
// clang-format on

namespace {

// Indexed by the enumerator's value, so the order must follow `IsaLevel`, with "none" at index 0.
constexpr std::array<std::string_view, 5> kLevelNames{"none", "x86-64", "x86-64-v2", "x86-64-v3",
                                                      "x86-64-v4"};

// The highest level whose requirements, and those of every level below, all count as met.
template <typename Met>
IsaLevel highest_level(Met&& met) {
    IsaLevel reached = IsaLevel::None;
    // Runs from the lowest level up, which is what lets the first failure settle the answer.
    for (const IsaLevel level : kIsaLevels) {
        // Rows of other levels pass without asking `met`, so one scan of the whole table judges a
        // single level.
        const bool all =
            std::all_of(LEVEL_TABLE.begin(), LEVEL_TABLE.end(),
                        [&](const LevelRequirement& r) { return r.level != level || met(r); });
        // A gap ends the climb even if higher levels are complete: a processor lacking only MOVBE
        // stays at V2, though each V4 row is met.
        if (!all) break;
        reached = level;
    }
    return reached;
}

}  // namespace

// Does no range check: `level` must be one of the enumerators, or the index runs past the names.
std::string_view level_name(IsaLevel level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

// The match is exact and case-sensitive. "none" gives nullopt, since `kIsaLevels` leaves out
// `IsaLevel::None`.
std::optional<IsaLevel> level_from_name(std::string_view name) {
    if (name == "x86-64-v1") return IsaLevel::X86_64;
    const auto* const found =
        std::find_if(kIsaLevels.begin(), kIsaLevels.end(),
                     [name](IsaLevel level) { return level_name(level) == name; });
    return found == kIsaLevels.end() ? std::nullopt : std::optional<IsaLevel>(*found);
}

// With XCR0 = 0x7, bit 2 (XCR0.AVX) gives (7 >> 2) & 1 = 1 and is met, while bit 5 (XCR0.OPMASK)
// gives 0 and is not.
bool requirement_met(const LevelRequirement& requirement, const LevelInput& input) {
    if (is_system_state(requirement)) {
        // Where XCR0 is not known, the level is the processor's alone.
        return !input.xcr0 || ((*input.xcr0 >> requirement.state_bit) & 1U) != 0;
    }
    // The feature can't be null here, because rows without one have returned above.
    return processor_sets(*requirement.feature, input);
}

const LevelRequirement* find_level_requirement(std::string_view name) {
    const auto same = [name](const LevelRequirement& r) {
        // The sizes are compared first because `std::equal` reads as many characters of `name` as
        // the row's name has.
        return r.name.size() == name.size() &&
               std::equal(r.name.begin(), r.name.end(), name.begin(), [](char a, char b) {
                   // The cast matters: `std::tolower` is undefined for negative values other than
                   // EOF, which a plain char can hold.
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    const auto at = static_cast<std::size_t>(
        std::find_if(LEVEL_TABLE.begin(), LEVEL_TABLE.end(), same) - LEVEL_TABLE.begin());
    // An index equal to the table's size means that no row matched.
    return at == LEVEL_TABLE.size() ? nullptr : &LEVEL_TABLE[at];
}

// Climbs the levels twice, with and without XCR0. On a V3 processor with XCR0 = 0x3, bit 2 is
// clear, so `level` is V2, `cpu_level` is V3 and `missing` holds just XCR0.AVX.
LevelAssessment assess_level(const LevelInput& input) {
    LevelAssessment result;
    result.level =
        highest_level([&](const LevelRequirement& r) { return requirement_met(r, input); });
    // State rows count as met here, so this test is never stricter than the one above and
    // `cpu_level` is never below `level`.
    result.cpu_level = highest_level(
        [&](const LevelRequirement& r) { return is_system_state(r) || requirement_met(r, input); });
    // V4 has no level above it, and adding 1 would leave the enumerators.
    if (result.level != IsaLevel::V4) {
        const auto next = static_cast<IsaLevel>(static_cast<int>(result.level) + 1);
        for (const LevelRequirement& r : LEVEL_TABLE) {
            // The pointers refer to rows of the static table, so they stay valid after the
            // assessment is gone.
            if (r.level == next && !requirement_met(r, input)) result.missing.push_back(&r);
        }
        result.missing = shortfall(std::move(result.missing));
    }
    return result;
}

std::vector<const LevelRequirement*> lacking_for(IsaLevel target, const LevelInput& input) {
    std::vector<const LevelRequirement*> lacking;
    for (const LevelRequirement& r : LEVEL_TABLE) {
        // Relies on the enumerators' ascending order to take in the lower levels too. A target of
        // None matches no row and gives an empty list.
        if (r.level <= target && !requirement_met(r, input)) lacking.push_back(&r);
    }
    return shortfall(std::move(lacking));
}

// Takes the list by value and filters that copy. From AVX2 and XCR0.AVX it keeps only AVX2; from
// XCR0.AVX alone it keeps that.
std::vector<const LevelRequirement*> shortfall(std::vector<const LevelRequirement*> lacking) {
    const bool processor_short = std::any_of(lacking.begin(), lacking.end(),
                                             [](const auto* r) { return !is_system_state(*r); });
    if (processor_short) {
        // `std::remove_if` keeps the remaining rows in order, so the result still follows the
        // table.
        lacking.erase(std::remove_if(lacking.begin(), lacking.end(),
                                     [](const auto* r) { return is_system_state(*r); }),
                      lacking.end());
    }
    return lacking;
}

}  // namespace qvl
