// SPDX-License-Identifier: MIT
// The report fuzzer's input: a table of CPUID answers, 17 bytes an entry. The first byte picks
// the leaf (bit 7: extended range; bits 0-3: leaf within it), the other 16 are EAX, EBX, ECX
// and EDX, little-endian. Leaf 0's and 0x80000000's EAX are the maxima, so any maximum can be
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cpuid_sources.h"

namespace qvl::fuzz {

inline constexpr std::size_t kEntrySize = 17;

inline std::uint32_t leaf_of_selector(std::uint8_t selector) {
    const std::uint32_t base = (selector & 0x80U) != 0 ? 0x80000000U : 0U;
    return base + (selector & 0x0FU);
}

inline std::int32_t read_le32(const std::uint8_t* bytes) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline RecordedCpuid decode_table(const std::uint8_t* data, std::size_t size) {
    RecordedCpuid table;
    for (std::size_t at = 0; at + kEntrySize <= size; at += kEntrySize) {
        const std::uint8_t* e = data + at;
        table.record(leaf_of_selector(e[0]),
                     {read_le32(e + 1), read_le32(e + 5), read_le32(e + 9), read_le32(e + 13)});
    }
    return table;
}

inline void append_entry(std::string& table, std::uint8_t selector, const CpuidLeaf& answer) {
    table.push_back(static_cast<char>(selector));
    for (const std::int32_t reg : {answer.eax, answer.ebx, answer.ecx, answer.edx}) {
        const auto bits = static_cast<std::uint32_t>(reg);
        for (int shift = 0; shift < 32; shift += 8) {
            table.push_back(static_cast<char>((bits >> shift) & 0xFFU));
        }
    }
}

}  // namespace qvl::fuzz
