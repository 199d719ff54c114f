// SPDX-License-Identifier: MIT
// A processor made up for a test: what the test states, zeros everywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cpuid_sources.h"
#include "processor_snapshot.h"

namespace qvl::testing {

// Four bytes of `bytes` from `offset` as a register holds them (little-endian), zeros past
// the end.
inline std::int32_t register_from_bytes(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = offset + i;
        const auto byte = at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0U;
        value |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return static_cast<std::int32_t>(value);
}

struct SyntheticProcessor {
    std::uint32_t highest_basic = 7;
    std::uint32_t highest_extended = 0x80000004;
    std::string vendor = "GenuineIntel";  // 12 bytes as the processor sends them
    std::string brand;                    // 48 bytes at most
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf1_edx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint32_t leaf7_ecx = 0;
    std::uint32_t ext1_ecx = 0;
    std::uint32_t ext1_edx = 0;

    // Leaves 1, 7 and 0x80000001..4 are answered even beyond the stated maxima, so that a
    // probe which ignores a maximum reads them and shows it.
    [[nodiscard]] RecordedCpuid answers() const {
        RecordedCpuid answers;
        const auto i32 = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
        answers.record(0, {i32(highest_basic), register_from_bytes(vendor, 0),
                           register_from_bytes(vendor, 8), register_from_bytes(vendor, 4)});
        answers.record(1, {0x000506E3, 0, i32(leaf1_ecx), i32(leaf1_edx)});
        answers.record(7, {0, i32(leaf7_ebx), i32(leaf7_ecx), 0});
        answers.record(0x80000000, {i32(highest_extended), 0, 0, 0});
        answers.record(0x80000001, {0, 0, i32(ext1_ecx), i32(ext1_edx)});
        for (std::uint32_t part = 0; part < 3; ++part) {
            const std::size_t at = std::size_t{part} * 16;
            answers.record(
                0x80000002 + part,
                {register_from_bytes(brand, at), register_from_bytes(brand, at + 4),
                 register_from_bytes(brand, at + 8), register_from_bytes(brand, at + 12)});
        }
        return answers;
    }

    [[nodiscard]] ProcessorSnapshot snapshot() const { return ProcessorSnapshot(answers()); }
};

}  // namespace qvl::testing
