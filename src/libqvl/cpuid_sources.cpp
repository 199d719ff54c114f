// SPDX-License-Identifier: MIT
#include "cpuid_sources.h"

#include "platform.h"

namespace qvl {

CpuidLeaf HardwareCpuid::query(std::uint32_t leaf) const {
    // Leaves such as 7 and 0xD take a subleaf index in ECX, so 0 is passed explicitly.
    return query_subleaf(leaf, 0);
}

CpuidLeaf HardwareCpuid::query_subleaf(std::uint32_t leaf, std::uint32_t subleaf) const {
    const auto regs = platform::cpuid(leaf, subleaf);
    // The casts keep the bit pattern: 0xBFEBFBFF turns negative, yet its bits test the same.
    return {static_cast<std::int32_t>(regs[0]), static_cast<std::int32_t>(regs[1]),
            static_cast<std::int32_t>(regs[2]), static_cast<std::int32_t>(regs[3])};
}

std::optional<std::uint64_t> enabled_state_of_this_system(const ProcessorSnapshot& snapshot,
                                                          Xcr0Reader read_xcr0) {
    constexpr std::uint32_t kOsxsave = 1U << 27;
    // Leaf 1 ECX of 0x7FFAFBBF has bit 27 set and goes on to the read; 0x04000000, bit 26 alone,
    // returns here.
    if ((snapshot.leaf1_ecx() & kOsxsave) == 0) return std::nullopt;
    return read_xcr0();
}

std::optional<std::uint64_t> enabled_state_of_this_system(const ProcessorSnapshot& snapshot) {
    return enabled_state_of_this_system(snapshot, platform::enabled_xsave_state);
}

CpuidLeaf RecordedCpuid::query(std::uint32_t leaf) const {
    const auto found = answers_.find(leaf);
    // Zeros may also be a recorded answer; has() tells the two apart.
    return found == answers_.end() ? CpuidLeaf{} : found->second;
}

CpuidLeaf RecordedCpuid::query_subleaf(std::uint32_t leaf, std::uint32_t subleaf) const {
    // record() files subleaf 0 in answers_, so a search of subleaves_ for {7, 0} would find
    // nothing.
    if (subleaf == 0) return query(leaf);
    const auto found = subleaves_.find({leaf, subleaf});
    return found == subleaves_.end() ? CpuidLeaf{} : found->second;
}

}  // namespace qvl
