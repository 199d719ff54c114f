// SPDX-License-Identifier: MIT
#include "processor_snapshot.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

namespace qvl {
namespace {

// Registers hold text little-endian; the text ends at the first zero byte or at the last byte.
std::string text_from_registers(std::initializer_list<std::int32_t> registers) {
    std::array<char, 48> bytes{};
    std::size_t length = 0;
    for (const std::int32_t reg : registers) {
        const auto bits = static_cast<std::uint32_t>(reg);
        for (int shift = 0; shift < 32 && length < bytes.size(); shift += 8) {
            bytes[length++] = static_cast<char>((bits >> shift) & 0xFFU);
        }
    }
    // Built once at its final length: this runs at every start-up.
    return {bytes.data(), std::find(bytes.data(), bytes.data() + length, '\0')};
}

// Queries base .. last (inclusive), at most kMaxLeavesPerRange of them; `last` below `base`
// still records `base`.
std::vector<CpuidLeaf> query_range(const CpuidSource& source, std::uint32_t base,
                                   std::uint32_t last) {
    const std::uint32_t span = last >= base ? std::min(last - base, kMaxLeavesPerRange - 1) : 0;
    std::vector<CpuidLeaf> leaves;
    leaves.reserve(std::size_t{span} + 1);
    for (std::uint32_t offset = 0; offset <= span; ++offset) {
        leaves.push_back(source.query(base + offset));
    }
    return leaves;
}

}  // namespace

ProcessorSnapshot::ProcessorSnapshot(const CpuidSource& source) {
    // The vendor comes from this answer, so that a negative maximum that skips the basic range
    // still names the vendor.
    const CpuidLeaf leaf0 = source.query(kBasicLeafBase);
    highest_basic_leaf_ = leaf0.eax;
    if (highest_basic_leaf_ >= 0) {
        basic_leaves_ =
            query_range(source, kBasicLeafBase, static_cast<std::uint32_t>(highest_basic_leaf_));
    }

    vendor_ = text_from_registers({leaf0.ebx, leaf0.edx, leaf0.ecx});
    is_intel_ = vendor_ == "GenuineIntel";
    is_amd_ = vendor_ == "AuthenticAMD";

    if (highest_basic_leaf_ >= 1) {
        leaf1_ecx_ = static_cast<std::uint32_t>(basic_leaves_[1].ecx);
        leaf1_edx_ = static_cast<std::uint32_t>(basic_leaves_[1].edx);
    }
    if (highest_basic_leaf_ >= 7) {
        leaf7_ebx_ = static_cast<std::uint32_t>(basic_leaves_[7].ebx);
        leaf7_ecx_ = static_cast<std::uint32_t>(basic_leaves_[7].ecx);
    }

    highest_extended_leaf_ = source.query(kExtendedLeafBase).eax;
    const auto highest_extended = static_cast<std::uint32_t>(highest_extended_leaf_);
    extended_leaves_ = query_range(source, kExtendedLeafBase, highest_extended);

    if (highest_extended >= kExtendedLeafBase + 1) {
        ext1_ecx_ = static_cast<std::uint32_t>(extended_leaves_[1].ecx);
        ext1_edx_ = static_cast<std::uint32_t>(extended_leaves_[1].edx);
    }
    if (highest_extended >= kExtendedLeafBase + 4) {
        const CpuidLeaf& b0 = extended_leaves_[2];
        const CpuidLeaf& b1 = extended_leaves_[3];
        const CpuidLeaf& b2 = extended_leaves_[4];
        brand_ = text_from_registers({b0.eax, b0.ebx, b0.ecx, b0.edx, b1.eax, b1.ebx, b1.ecx,
                                      b1.edx, b2.eax, b2.ebx, b2.ecx, b2.edx});
    }
}

}  // namespace qvl
