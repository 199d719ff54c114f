// SPDX-License-Identifier: MIT
// What every report must look like, whatever the CPUID answers: computed here from the
// answers directly, not through the snapshot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cpuid_sources.h"
#include "feature_catalogue.h"

namespace qvl::fuzz {

// Checks a finished report's text against the CPUID answers it came from and aborts at the first
// mismatch, which a fuzzer records as a crash. check_report splits the text into lines, settles
// their number, then compares banner, year, vendor, brand and feature lines by position.
// expected_text rebuilds the vendor and brand strings from the raw registers.
[[noreturn]] inline void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "report property broken: %s: [%.*s]\n", what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Bytes of the given registers, little-endian, up to the first zero, controls shown as '?'.
inline std::string expected_text(std::initializer_list<std::int32_t> registers) {
    std::string text;
    for (const std::int32_t reg : registers) {
        for (int shift = 0; shift < 32; shift += 8) {
            const auto byte =
                static_cast<unsigned char>((static_cast<std::uint32_t>(reg) >> shift) & 0xFF);
            // Ends the whole text, not just this register: a zero in the second byte of the first
            // register leaves one character, whatever the later registers hold.
            if (byte == 0) return text;
            text.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
        }
    }
    return text;
}

inline void check_report(std::string_view report, const CpuidSource& table) {
    std::vector<std::string_view> lines;
    while (!report.empty()) {
        const std::size_t end = report.find('\n');
        if (end == std::string_view::npos) fail("last line without newline", report);
        lines.push_back(report.substr(0, end));
        report.remove_prefix(end + 1);
    }
    // Has to come before the fixed indexes below, which rely on fail never returning.
    if (lines.size() != 56) fail("line count", std::to_string(lines.size()));
    if (lines[0] != "qvl-sysinfo: system information utility") fail("banner", lines[0]);
    const std::string_view prefix = "Copyright (C) ";
    const std::string_view suffix = " The qvl-sysinfo Authors";
    const std::string_view year_line = lines[1];
    // The length test demands at least one character between prefix and suffix, and keeps the
    // suffix subtraction from wrapping.
    if (year_line.substr(0, prefix.size()) != prefix ||
        year_line.size() <= prefix.size() + suffix.size() ||
        year_line.substr(year_line.size() - suffix.size()) != suffix) {
        fail("year line", year_line);
    }
    if (!lines[2].empty()) fail("empty line", lines[2]);

    const CpuidLeaf leaf0 = table.query(0);
    if (lines[3] != expected_text({leaf0.ebx, leaf0.edx, leaf0.ecx})) fail("vendor", lines[3]);
    std::string brand;
    // With a lower maximum the brand leaves don't count, even if the table has answers for them:
    // the brand line must then be empty.
    if (static_cast<std::uint32_t>(table.query(0x80000000).eax) >= 0x80000004U) {
        const CpuidLeaf a = table.query(0x80000002);
        const CpuidLeaf b = table.query(0x80000003);
        const CpuidLeaf c = table.query(0x80000004);
        brand = expected_text(
            {a.eax, a.ebx, a.ecx, a.edx, b.eax, b.ebx, b.ecx, b.edx, c.eax, c.ebx, c.ecx, c.edx});
    }
    if (lines[4] != brand) fail("brand", lines[4]);

    for (std::size_t i = 0; i < FEATURE_CATALOGUE.size(); ++i) {
        const std::string_view line = lines[5 + i];
        const std::string_view name = FEATURE_CATALOGUE[i].name;
        // Names are right-aligned in 12 columns, so AVX gets nine spaces. A name longer than 12
        // would wrap the unsigned subtraction.
        const std::string expected_start = std::string(12 - name.size(), ' ') + std::string(name);
        if (line != expected_start + " OK" && line != expected_start + " -")
            fail("feature line", line);
    }
}

}  // namespace qvl::fuzz
