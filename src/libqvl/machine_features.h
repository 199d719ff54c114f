// SPDX-License-Identifier: MIT
// Which features of the table a processor has, and which of them its system lets programs use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "feature_table.h"
#include "processor_snapshot.h"

namespace qvl {

// A processor as the features and the levels see it: its answers, and XCR0 where known.
struct MachineView {
    const ProcessorSnapshot& snapshot;
    std::optional<std::uint64_t> xcr0;
    // The processor running this very program, or one whose dump says so, is in 64-bit mode
    // whatever CPUID says.
    bool running_64_bit = false;
    // Where subleaves other than 0 are asked; none: they read 0.
    const CpuidSource* subleaves = nullptr;
};

// The subleaves beyond 0 that features are read from, which qvl-cpuid-dump records.
struct Subleaf {
    std::uint32_t leaf;
    std::uint32_t subleaf;
};
inline constexpr std::array<Subleaf, 2> kFeatureSubleaves{{{7, 1}, {0xD, 1}}};

// Whether the processor reports `subleaf` of `leaf`: the leaf lies within its highest basic
// leaf, and for leaf 7, whose subleaf 0 EAX counts its subleaves, within that count.
[[nodiscard]] bool reports_subleaf(const ProcessorSnapshot& snapshot, std::uint32_t leaf,
                                   std::uint32_t subleaf);

// A register of a leaf and subleaf within what the processor reports; 0 beyond it, and 0 for a
// subleaf that no source answers.
[[nodiscard]] std::uint32_t cpuid_register(const MachineView& machine, std::uint32_t leaf,
                                           std::uint32_t subleaf, CpuidRegister reg);

// The processor's own bit for the feature.
[[nodiscard]] bool processor_sets(const IsaFeature& feature, const MachineView& machine);

enum class FeatureState : std::uint8_t {
    Absent,
    Usable,
    // The processor has it, but XCR0 lacks state that its registers need.
    NotEnabled,
};

// Where XCR0 is not known, the processor's bit decides.
[[nodiscard]] FeatureState feature_state(const IsaFeature& feature, const MachineView& machine);

// AVX10's version (leaf 0x24 EBX bits 7:0) where the processor sets AVX10 and reports a
// version; nullopt otherwise.
[[nodiscard]] std::optional<unsigned> avx10_version(const MachineView& machine);

// The feature named `name`, in any case; nullptr when there is none.
[[nodiscard]] const IsaFeature* find_feature(std::string_view name);

// The processor says its system uses XSAVE (OSXSAVE), but XCR0 is not known: what needs state
// was judged on the processor's bits alone.
[[nodiscard]] bool state_not_recorded(const MachineView& machine);

}  // namespace qvl
