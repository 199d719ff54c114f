// SPDX-License-Identifier: MIT
#include "machine_features.h"

#include <algorithm>
#include <vector>

namespace qvl {
namespace {

// Turns recorded CPUID answers into yes-or-no answers about features. Reads go through
// `cpuid_register`, which takes subleaf 0 from the snapshot and other subleaves from the view's
// optional source. Whatever lies outside the reported range reads 0, so a feature bit there counts
// as clear. `processor_sets` tests that bit, and `feature_state` and `avx10_version` build on it;
// XCR0 is weighed separately, after the processor's own bit.
constexpr std::uint32_t kAvx10Leaf = 0x24;

// Folds only A to Z, so the result does not depend on the locale.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_in_any_case(std::string_view a, std::string_view b) {
    // The size test must come first, since `std::equal` takes the length from `a` alone.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

std::uint32_t register_of(const CpuidLeaf& answer, CpuidRegister reg) {
    switch (reg) {
        case CpuidRegister::Eax:
            return static_cast<std::uint32_t>(answer.eax);
        case CpuidRegister::Ebx:
            return static_cast<std::uint32_t>(answer.ebx);
        case CpuidRegister::Ecx:
            return static_cast<std::uint32_t>(answer.ecx);
        case CpuidRegister::Edx:
            return static_cast<std::uint32_t>(answer.edx);
        // XCR0 is not part of a CPUID answer, so it falls through to 0.
        case CpuidRegister::Xcr0:
            break;
    }
    return 0;
}

// Subleaf 0 of a leaf within the maxima the processor reports, as the snapshot recorded it.
std::optional<CpuidLeaf> recorded_leaf(const ProcessorSnapshot& snapshot, std::uint32_t leaf) {
    const bool extended = leaf >= kExtendedLeafBase;
    const std::vector<CpuidLeaf>& leaves =
        extended ? snapshot.extended_leaves() : snapshot.basic_leaves();
    // Each vector starts at its own base leaf, so the position is the distance from that base.
    const std::uint32_t index = leaf - (extended ? kExtendedLeafBase : kBasicLeafBase);
    const auto highest = static_cast<std::uint32_t>(extended ? snapshot.highest_extended_leaf()
                                                             : snapshot.highest_basic_leaf());
    // Both limits are needed: the first keeps the index inside the vector, the second rejects
    // entries above the maximum the processor reports.
    if (index >= leaves.size() || leaf > highest) return std::nullopt;
    return leaves[index];
}

}  // namespace

bool reports_subleaf(const ProcessorSnapshot& snapshot, std::uint32_t leaf, std::uint32_t subleaf) {
    const std::optional<CpuidLeaf> base = recorded_leaf(snapshot, leaf);
    if (!base) return false;
    // Leaf 7's EAX is the highest subleaf, so EAX = 1 admits subleaf 1 but not 2. For other
    // leaves, a recorded leaf is enough.
    return leaf != 7 || subleaf <= static_cast<std::uint32_t>(base->eax);
}

std::uint32_t cpuid_register(const MachineView& machine, std::uint32_t leaf, std::uint32_t subleaf,
                             CpuidRegister reg) {
    if (subleaf == 0) {
        const std::optional<CpuidLeaf> answer = recorded_leaf(machine.snapshot, leaf);
        return answer ? register_of(*answer, reg) : 0;
    }
    // The source is asked only after the range check, so an answer for an unreported subleaf can't
    // pass for a feature.
    if (machine.subleaves == nullptr || !reports_subleaf(machine.snapshot, leaf, subleaf)) {
        return 0;
    }
    return register_of(machine.subleaves->query_subleaf(leaf, subleaf), reg);
}

bool processor_sets(const IsaFeature& feature, const MachineView& machine) {
    // A 64-bit program runs in long mode, whatever a hypervisor's CPUID says.
    if (machine.running_64_bit && feature.name == "lm") return true;
    // Shifts the feature's bit down to position 0: a register of 0x20 with bit 5 gives 1.
    return ((cpuid_register(machine, feature.leaf, feature.subleaf, feature.reg) >> feature.bit) &
            1U) != 0;
}

FeatureState feature_state(const IsaFeature& feature, const MachineView& machine) {
    if (!processor_sets(feature, machine)) return FeatureState::Absent;
    // Every bit of the mask must be set: a feature needing 0x6 under XCR0 = 0x3 gets 0x2, which is
    // NotEnabled. A mask of 0 passes under any XCR0.
    if (machine.xcr0 && (*machine.xcr0 & feature.state) != feature.state) {
        return FeatureState::NotEnabled;
    }
    return FeatureState::Usable;
}

std::optional<unsigned> avx10_version(const MachineView& machine) {
    const IsaFeature* avx10 = find_feature("avx10");
    // The feature bit is checked before the leaf, so a version is never reported for a processor
    // that doesn't set AVX10.
    if (avx10 == nullptr || !processor_sets(*avx10, machine)) return std::nullopt;
    const unsigned version = cpuid_register(machine, kAvx10Leaf, 0, CpuidRegister::Ebx) & 0xFFU;
    // A leaf that was not recorded reads 0, which is no version.
    return version == 0 ? std::nullopt : std::optional<unsigned>(version);
}

// Returns a pointer into the static table, to the first row that matches.
const IsaFeature* find_feature(std::string_view name) {
    const auto at = static_cast<std::size_t>(
        std::find_if(FEATURE_TABLE.begin(), FEATURE_TABLE.end(),
                     [name](const IsaFeature& f) { return equal_in_any_case(f.name, name); }) -
        FEATURE_TABLE.begin());
    return at == FEATURE_TABLE.size() ? nullptr : &FEATURE_TABLE[at];
}

bool state_not_recorded(const MachineView& machine) {
    constexpr std::uint32_t kOsxsaveBit = 27;
    // False whenever XCR0 is known, and also when OSXSAVE is clear, as XCR0 can't be read without
    // it.
    return !machine.xcr0 && ((machine.snapshot.leaf1_ecx() >> kOsxsaveBit) & 1U) != 0;
}

}  // namespace qvl
