// SPDX-License-Identifier: MIT
#include "cpuid_sources.h"

#include "platform.h"

namespace qvl {

CpuidLeaf HardwareCpuid::query(std::uint32_t leaf) const {
    const auto regs = platform::cpuid(leaf, 0);
    return {static_cast<std::int32_t>(regs[0]), static_cast<std::int32_t>(regs[1]),
            static_cast<std::int32_t>(regs[2]), static_cast<std::int32_t>(regs[3])};
}

CpuidLeaf RecordedCpuid::query(std::uint32_t leaf) const {
    const auto found = answers_.find(leaf);
    return found == answers_.end() ? CpuidLeaf{} : found->second;
}

}  // namespace qvl
